// String escaping for JSON and debug texts, and the writer of value trees.
#include "json/writer.hpp"

#include <cstdint>

#include "json/number.hpp"
#include "json/value.hpp"

namespace tarnwick::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex_brace(std::string& out, std::uint32_t cp) {
    out += "\\u{";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = hex_digits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    while (n > 0) out += buf[--n];
    out += '}';
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Bytes that need no escape, including every byte from 0x80 up, stay in the pending run
        // and are copied in one append, so UTF-8 sequences pass through whole.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the pending run before the escape so the output keeps the input's order.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void debug_string(std::string& out, std::string_view s) {
    out += '"';
    debug_escaped(out, s);
    out += '"';
}

void debug_escaped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Each named escape continues the loop, skipping the control and C1 checks below.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            append_hex_brace(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F) are not printable either.
            append_hex_brace(out, static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            // Any other byte, including the rest of multi-byte UTF-8, is copied unchanged.
            out += static_cast<char>(c);
        }
    }
}

void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: out += "null"; return;
        case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
        case Value::Kind::unsigned_int: write_u64(out, v.as_u64()); return;
        case Value::Kind::signed_int: write_i64(out, v.as_i64()); return;
        case Value::Kind::floating: write_f64(out, v.as_f64()); return;
        case Value::Kind::string: write_string(out, v.as_string()); return;
        case Value::Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.items()) {
                // A comma precedes every element but the first, so an empty array gives [].
                if (!first) out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            return;
        }
        case Value::Kind::object: {
            out += '{';
            bool first = true;
            for (const auto& m : v.members()) {
                if (!first) out += ',';
                first = false;
                // Keys get the same escaping as string values and come out in the ascending order
                // the object holds.
                write_string(out, m.key);
                out += ':';
                write_value(out, m.value);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace tarnwick::json
