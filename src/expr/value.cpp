// Equality and printed forms of expression values.
#include "expr/value.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace tarnwick::expr {

// Strict: Int 1 and Float 1.0 are unequal because their types differ, NaN is unequal to itself
// through ==, and two Empty values are equal.
bool equal(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Type::String: return a.as_string() == b.as_string();
        case Type::Float: return a.as_float() == b.as_float();
        case Type::Int: return a.as_int() == b.as_int();
        case Type::Boolean: return a.as_boolean() == b.as_boolean();
        case Type::Tuple: {
            const Tuple& x = a.as_tuple();
            const Tuple& y = b.as_tuple();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equal(x[i], y[i])) return false;
            return true;
        }
        case Type::Empty: return true;
    }
    // Reached only for a type outside the enumerators.
    return false;
}

std::string_view type_name(Type type) {
    switch (type) {
        case Type::String: return "string";
        case Type::Float: return "float";
        case Type::Int: return "int";
        case Type::Boolean: return "boolean";
        case Type::Tuple: return "tuple";
        case Type::Empty: return "empty";
    }
    return "empty";
}

std::string_view type_label(Type type) {
    switch (type) {
        case Type::String: return "String";
        case Type::Float: return "Float";
        case Type::Int: return "Int";
        case Type::Boolean: return "Boolean";
        case Type::Tuple: return "Tuple";
        case Type::Empty: return "Empty";
    }
    return "Empty";
}

namespace {

// Written straight into `out`: str::from of a big tuple writes one per element.
void append_float(std::string& out, double f) {
    // Non-finite values get fixed spellings instead of fmt's.
    if (std::isnan(f)) {
        out += "NaN";
    } else if (std::isinf(f)) {
        out += f > 0 ? "inf" : "-inf";
    } else if (f != 0 && std::fabs(f) < 1e16 && std::trunc(f) == f) {
        // A whole number below 10^16 is written in all its digits, which integer formatting
        // gives several times faster than the shortest-form search.
        fmt::format_to(std::back_inserter(out), "{}.0", static_cast<std::int64_t>(f));
    } else {
        char text[64];  // the longest shortest form, -2.2250738585072014e-308, has 24
        // format_to_n reports the full length even when it is truncated, hence the min.
        const auto written = fmt::format_to_n(text, sizeof text, "{}", f);
        const std::string_view shortest(text, std::min(written.size, sizeof text));
        out += shortest;
        // Shortest forms such as "1e+300" or "2.5" already show the type; only bare digits like
        // "0" from 0.0 get ".0".
        if (shortest.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
}

}  // namespace

std::string float_text(double f) {
    std::string out;
    append_float(out, f);
    return out;
}

namespace {

// The largest size_t stands for no limit, and append_quoted skips the cut for it.
constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// Appends the text double-quoted, its quotes and backslashes escaped; of a text longer than
// `limit` only as much as can still show within `limit` bytes of `out`.
void append_quoted(std::string& out, std::string_view s, std::size_t limit) {
    // The content is cut to what still fits: with 10 bytes already in out and a limit of 1025, at
    // most 1015 bytes of s are kept. The cut counts bytes, and escapes and quotes may still carry
    // out past the limit.
    if (limit != UNBOUNDED) s = s.substr(0, limit > out.size() ? limit - out.size() : 0);
    const auto is_special = [](char c) { return c == '"' || c == '\\'; };
    // Specials are counted first so that one resize gives the exact room: each special takes two
    // bytes, plus the two quotes.
    const auto specials = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_special));
    std::size_t at = out.size();
    out.resize(at + s.size() + specials + 2);
    out[at++] = '"';
    for (char c : s) {
        if (is_special(c)) out[at++] = '\\';
        out[at++] = c;
    }
    out[at] = '"';
}

// Only strings inside a tuple are quoted (nested), so a tuple of 1 and "a" prints as (1, "a")
// while a top-level "a" prints as a, and a top-level string ignores the limit.
void append_text(std::string& out, const Value& value, bool nested, std::size_t limit) {
    switch (value.type()) {
        case Type::String:
            if (nested) append_quoted(out, value.as_string(), limit);
            else out += value.as_string();
            return;
        case Type::Float: append_float(out, value.as_float()); return;
        case Type::Int: fmt::format_to(std::back_inserter(out), "{}", value.as_int()); return;
        case Type::Boolean: out += value.as_boolean() ? "true" : "false"; return;
        case Type::Tuple: {
            out += '(';
            bool first = true;
            for (const Value& item : value.as_tuple()) {
                // Checked before each element; once out is past the limit the text is left
                // unclosed, which is acceptable because the caller refuses any text over the
                // limit.
                if (out.size() > limit) return;
                if (!first) out += ", ";
                first = false;
                append_text(out, item, true, limit);
            }
            out += ')';
            return;
        }
        // The same text as an empty tuple gives.
        case Type::Empty: out += "()"; return;
    }
}

// Declared ahead because tuples and values recurse into each other.
void append_debug(std::string& out, const Value& value, std::size_t limit);

void append_debug_tuple(std::string& out, std::span<const Value> items, std::size_t limit) {
    out += "Tuple([";
    bool first = true;
    for (const Value& item : items) {
        // ">=" here: with the limit MAX_QUOTED_BYTES + 1, writing stops once one byte past the
        // threshold is written, which is enough for cut to see the overflow.
        if (out.size() >= limit) return;
        if (!first) out += ", ";
        first = false;
        append_debug(out, item, limit);
    }
    out += "])";
}

void append_debug(std::string& out, const Value& value, std::size_t limit) {
    switch (value.type()) {
        case Type::String:
            out += "String(";
            append_quoted(out, value.as_string(), limit);
            out += ')';
            return;
        case Type::Float:
            out += "Float(";
            append_float(out, value.as_float());
            out += ')';
            return;
        case Type::Int: fmt::format_to(std::back_inserter(out), "Int({})", value.as_int()); return;
        case Type::Boolean: out += value.as_boolean() ? "Boolean(true)" : "Boolean(false)"; return;
        case Type::Tuple: append_debug_tuple(out, value.as_tuple(), limit); return;
        case Type::Empty: out += "Empty"; return;
    }
}

// Cuts a text longer than MAX_QUOTED_BYTES at a character boundary and marks the cut.
std::string cut(std::string text) {
    // text[MAX_QUOTED_BYTES] exists because the size is larger. The loop steps back over
    // continuation bytes (10xxxxxx); for a 3-byte character at bytes 1023 to 1025, end stops at
    // 1023 and the character is dropped whole.
    if (text.size() <= MAX_QUOTED_BYTES) return text;
    std::size_t end = MAX_QUOTED_BYTES;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += CUT_MARKER;
    return text;
}

}  // namespace

std::string to_text(const Value& value, std::size_t limit) {
    std::string out;
    append_text(out, value, false, limit);
    return out;
}

std::string to_text(std::span<const Value> tuple, std::size_t limit) {
    std::string out = "(";
    bool first = true;
    for (const Value& item : tuple) {
        if (out.size() > limit) return out;
        if (!first) out += ", ";
        first = false;
        append_text(out, item, true, limit);
    }
    out += ')';
    return out;
}

std::string debug_text(const Value& value) {
    std::string out;
    // The limit of one byte past MAX_QUOTED_BYTES keeps huge values from being written in full,
    // yet still lets cut tell that the form overflowed.
    append_debug(out, value, MAX_QUOTED_BYTES + 1);
    return cut(std::move(out));
}

std::string debug_text(std::span<const Value> tuple) {
    std::string out;
    append_debug_tuple(out, tuple, MAX_QUOTED_BYTES + 1);
    return cut(std::move(out));
}

// At most one byte past MAX_QUOTED_BYTES is copied, enough for cut to know whether the name was
// longer.
std::string quoted_name(std::string_view name) { return cut(std::string(name.substr(0, MAX_QUOTED_BYTES + 1))); }

}  // namespace tarnwick::expr
