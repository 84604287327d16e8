// The pull reader: tokens, numbers, strings, skipping, value trees and the error texts with their
// positions. A position is the byte offset up to which the input counts as read when the error was
// noticed; line and column are counted over those bytes.
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/number.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarnwick::json {
namespace {

// These four messages share the prefix "EOF while parsing", and fail_syntax files every message
// with that prefix under Category::eof. Rewording the prefix would turn them into plain syntax
// errors, and the HTTP layer treats eof and syntax alike only because both are set here.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";

// Decimal exponent of the first significant digit of a validated number token (clamped), used only
// to tell overflow from underflow when the conversion reports a result out of range.
long magnitude(std::string_view token) {
    // Worked example: "0.00012e3" has no significant whole digits and three leading zeros after
    // the point, so the result is -(3+1)+3 = -1, the exponent of 1.2e-1. "1234e5" gives 4-1+5 = 8.
    std::size_t p = 0;
    if (p < token.size() && token[p] == '-') ++p;
    long int_digits = 0;
    bool significant = false;
    for (; p < token.size() && is_digit(token[p]); ++p) {
        if (token[p] != '0') significant = true;
        if (significant) ++int_digits;
    }
    long leading_zeros = 0;
    if (p < token.size() && token[p] == '.') {
        for (++p; p < token.size() && is_digit(token[p]); ++p) {
            if (!significant) {
                if (token[p] == '0') ++leading_zeros;
                else significant = true;
            }
        }
    }
    long exp = 0;
    if (p < token.size() && (token[p] == 'e' || token[p] == 'E')) {
        ++p;
        bool neg = false;
        if (p < token.size() && (token[p] == '+' || token[p] == '-')) neg = token[p++] == '-';
        // The exponent is clamped at a million so that a long run of exponent digits cannot
        // overflow the long; overflow or underflow is decided by the sign alone.
        for (; p < token.size(); ++p) exp = std::min(exp * 10 + (token[p] - '0'), 1000000L);
        if (neg) exp = -exp;
    }
    return int_digits > 0 ? int_digits - 1 + exp : -(leading_zeros + 1) + exp;
}

}  // namespace

// Only a pointer and size are kept, so the text must outlive the reader. Keys handed out by
// scan_key without escapes also point into it.
Reader::Reader(std::string_view text, ReadOptions options)
    : data_(text.data()), size_(text.size()), options_(options) {}

// Skips only the four JSON whitespace bytes and moves pos_ past them for good. It returns the next
// byte as 0..255 without taking it, or -1 at the end.
int Reader::peek() {
    while (pos_ < size_) {
        char c = data_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Only the first failure is kept: later calls return false without replacing the message or
// offset. This lets callers return the result of any fail_* unconditionally while the error
// unwinds.
bool Reader::fail_syntax(std::string_view message, std::size_t offset) {
    if (failed_) return false;
    failed_ = true;
    category_ = message.starts_with("EOF while parsing") ? Category::eof : Category::syntax;
    message_ = message;
    error_offset_ = offset;
    return false;
}

// The offset includes the peeked byte, so the column points at the offending character itself. For
// example, "[1 2]" fails at the '2' with offset 4, which is column 4. At the end of input the
// offset is capped at size_.
bool Reader::fail_at_peek(std::string_view message) { return fail_syntax(message, std::min(pos_ + 1, size_)); }

// The offset is the current position, which is after the value has been scanned. A data error
// therefore points just past the value that did not fit.
bool Reader::fail_data(std::string message) {
    if (failed_) return false;
    failed_ = true;
    category_ = Category::data;
    message_ = std::move(message);
    error_offset_ = pos_;
    return false;
}

// Used where a value must follow. Running out of input there is an EOF error, not a type error.
bool Reader::peek_value(int& c) {
    c = peek();
    if (c < 0) return fail_at_peek(eof_value);
    return true;
}

bool Reader::ident(std::string_view rest) {
    for (char want : rest) {
        if (pos_ >= size_) return fail_syntax(eof_value, size_);
        // pos_ has already moved past the mismatching byte, so the column lands on it.
        if (data_[pos_++] != want) return fail_syntax("expected ident", pos_);
    }
    return true;
}

// Only a leading 'n' is taken as null. Anything else is left unread with was_null false, for the
// caller to read as the real value. "nul" or "nulx" is a syntax error, not a non-null value.
bool Reader::null_if_present(bool& was_null) {
    was_null = false;
    if (peek() != 'n') return true;
    ++pos_;
    if (!ident("ull")) return false;
    was_null = true;
    return true;
}

// Precondition: the caller has peeked a '-' or a digit at pos_. The grammar is an optional minus,
// then a lone 0 or a run of digits, then an optional fraction and exponent, each needing at least
// one digit. A fraction or exponent clears whole, so "1e2" is not an integer.
bool Reader::scan_number(Number& n) {
    n = Number{};
    n.begin = pos_;
    if (data_[pos_] == '-') {
        n.negative = true;
        ++pos_;
    }
    if (pos_ >= size_) return fail_syntax(eof_value, size_);
    if (data_[pos_] == '0') {
        ++pos_;
        // A leading zero followed by a digit, as in "01", is refused. The offset points at the
        // second digit.
        if (pos_ < size_ && is_digit(data_[pos_])) return fail_syntax("invalid number", pos_ + 1);
    } else if (is_digit(data_[pos_])) {
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    } else {
        // For example "-x": the byte after the minus is taken, so the column points at it.
        ++pos_;
        return fail_syntax("invalid number", pos_);
    }
    if (pos_ < size_ && data_[pos_] == '.') {
        n.whole = false;
        ++pos_;
        if (pos_ >= size_) return fail_syntax(eof_value, size_);
        if (!is_digit(data_[pos_])) return fail_syntax("invalid number", pos_ + 1);
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        n.whole = false;
        ++pos_;
        if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        if (pos_ >= size_) return fail_syntax(eof_value, size_);
        if (!is_digit(data_[pos_])) return fail_syntax("invalid number", pos_ + 1);
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    n.end = pos_;
    return true;
}

// The token was validated by scan_number, so only out of range remains as a failure. from_chars
// leaves out unchanged in that case, so this sets it explicitly.
bool Reader::to_double(const Number& n, double& out) {
    const char* first = data_ + n.begin;
    const char* last = data_ + n.end;
    auto r = std::from_chars(first, last, out);
    if (r.ec == std::errc::result_out_of_range) {
        // A positive magnitude means overflow, as in "1e400", which is an error. Otherwise the
        // value underflowed, as in "-1e-400", and reads as zero with the token's sign.
        if (magnitude({first, n.end - n.begin}) > 0) return fail_syntax("number out of range", n.end);
        out = n.negative ? -0.0 : 0.0;
    }
    return true;
}

// Whole tokens are accumulated as unsigned 64-bit values, checking for overflow before each step.
// Non-negative values, and "-0", become unsigned. Negative values become signed while their
// magnitude reaches at most 2^63. Everything else goes through to_double.
bool Reader::classify(const Number& n, NumberKind& kind, std::uint64_t& u, std::int64_t& i, double& d) {
    if (n.whole) {
        std::uint64_t v = 0;
        bool overflow = false;
        for (std::size_t p = n.begin + (n.negative ? 1 : 0); p < n.end; ++p) {
            auto digit = static_cast<std::uint64_t>(data_[p] - '0');
            // v*10+digit stays within 64 bits exactly when v <= (max-digit)/10 in integer
            // division. For example, "18446744073709551616" (2^64) trips this check on its last
            // digit and is read as a float.
            if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + digit;
        }
        constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (!overflow && (!n.negative || v == 0)) {
            kind = NumberKind::unsigned_int;
            u = v;
            return true;
        }
        if (!overflow && v <= min_magnitude) {
            kind = NumberKind::signed_int;
            // A magnitude of exactly 2^63 is "-9223372036854775808". Negating it as int64 would
            // overflow, so the minimum is set directly.
            i = v == min_magnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
            return true;
        }
    }
    // Fractions, exponents and whole numbers beyond 64 bits are held as 64-bit floats.
    kind = NumberKind::floating;
    return to_double(n, d);
}

std::string Reader::describe_number(NumberKind kind, std::uint64_t u, std::int64_t i, double d) const {
    switch (kind) {
        // The wording here becomes the "invalid value: integer `256`, expected ..." part of data
        // errors.
        case NumberKind::unsigned_int: return "integer `" + std::to_string(u) + "`";
        case NumberKind::signed_int: return "integer `" + std::to_string(i) + "`";
        case NumberKind::floating: break;
    }
    // plain_decimal keeps at least one fractional digit and never an exponent, so 1e3 is described
    // as "1000.0".
    return "floating point `" + plain_decimal(d) + "`";
}

// max bounds the field's width. With max 255, "256" gives "invalid value: integer `256`, expected
// " plus expecting. "-1" is also an invalid value, because it classifies as signed. "1.0" is an
// invalid type, because it classifies as floating.
bool Reader::read_u64(std::uint64_t max, std::string_view expecting, std::uint64_t& out) {
    int c;
    if (!peek_value(c)) return false;
    // A non-number is consumed by invalid_type so that the message can name what was found.
    if (c != '-' && !is_digit(c)) return invalid_type(expecting);
    Number n;
    NumberKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    if (!scan_number(n) || !classify(n, kind, u, i, d)) return false;
    if (kind == NumberKind::unsigned_int && u <= max) {
        out = u;
        return true;
    }
    const char* what = kind == NumberKind::floating ? "invalid type: " : "invalid value: ";
    return fail_data(what + describe_number(kind, u, i, d) + ", expected " + std::string(expecting));
}

// Accepts a signed value, or an unsigned one up to INT64_MAX. "9223372036854775808" classifies as
// unsigned above that bound and is refused as an invalid value.
bool Reader::read_i64(std::string_view expecting, std::int64_t& out) {
    int c;
    if (!peek_value(c)) return false;
    if (c != '-' && !is_digit(c)) return invalid_type(expecting);
    Number n;
    NumberKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    if (!scan_number(n) || !classify(n, kind, u, i, d)) return false;
    if (kind == NumberKind::signed_int) {
        out = i;
        return true;
    }
    if (kind == NumberKind::unsigned_int && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(u);
        return true;
    }
    const char* what = kind == NumberKind::floating ? "invalid type: " : "invalid value: ";
    return fail_data(what + describe_number(kind, u, i, d) + ", expected " + std::string(expecting));
}

// Any number form, including a whole one, is converted straight to double; classify is not used
// here.
bool Reader::read_f64(std::string_view expecting, double& out) {
    int c;
    if (!peek_value(c)) return false;
    if (c != '-' && !is_digit(c)) return invalid_type(expecting);
    Number n;
    if (!scan_number(n)) return false;
    return to_double(n, out);
}

bool Reader::read_f32(std::string_view expecting, float& out) {
    int c;
    if (!peek_value(c)) return false;
    if (c != '-' && !is_digit(c)) return invalid_type(expecting);
    Number n;
    if (!scan_number(n)) return false;
    const char* first = data_ + n.begin;
    const char* last = data_ + n.end;
    // Parsed directly at 32 bits so the value is rounded once, not first to double and then to
    // float.
    auto r = std::from_chars(first, last, out);
    if (r.ec != std::errc::result_out_of_range) return true;
    double wide = 0;
    // Checking at 64 bits first keeps a token like "1e400" a syntax error, as for double fields.
    // Only tokens that fit a double but not a float reach the data error below.
    if (!to_double(n, wide)) return false;  // beyond 64 bits is an error as for every float
    // Beyond the 32-bit range is refused like a whole number beyond its field's range: taken as
    // infinity it would be written back as null, which the field does not read back.
    if (magnitude({first, n.end - n.begin}) > 0)
        return fail_data("invalid value: " + describe_number(NumberKind::floating, 0, 0, wide) + ", expected " +
                         std::string(expecting));
    // Underflow below the smallest 32-bit float, as in "1e-50", reads as zero with the token's
    // sign, matching to_double.
    out = n.negative ? -0.0f : 0.0f;
    return true;
}

// Exactly four hex digits are read, building the value most significant digit first. A bad digit
// reports its own column.
bool Reader::hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= size_) return fail_syntax(eof_string, size_);
        int h = hex_value(data_[pos_]);
        if (h < 0) return fail_syntax("unexpected end of hex escape", pos_ + 1);
        out = out * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
    }
    return true;
}

// Called with pos_ just past the opening quote; on success pos_ is past the closing quote.
// Unescaped runs are copied in bulk from run up to the next backslash or quote. A null out only
// validates, as for skipping. UTF-8 is checked once at the end, and only if a byte at or above
// 0x80 was seen.
bool Reader::scan_string(std::string* out, bool* had_escape) {
    const std::size_t start = pos_;
    std::size_t run = pos_;
    bool non_ascii = false;
    if (had_escape) *had_escape = false;
    for (;;) {
        if (pos_ >= size_) return fail_syntax(eof_string, size_);
        auto c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"') {
            if (out) out->append(data_ + run, pos_ - run);
            ++pos_;
            // Escapes are ASCII, so the raw bytes are valid UTF-8 exactly when the text is.
            if (non_ascii && !valid_utf8({data_ + start, pos_ - 1 - start}))
                return fail_syntax("invalid unicode code point", pos_);
            return true;
        }
        // Raw bytes below 0x20 are never allowed inside a string, even tab or newline. They must
        // be escaped.
        if (c < 0x20) {
            ++pos_;
            return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        }
        if (c >= 0x80) non_ascii = true;
        if (c != '\\') {
            ++pos_;
            continue;
        }
        if (had_escape) *had_escape = true;
        if (out) out->append(data_ + run, pos_ - run);
        ++pos_;
        if (pos_ >= size_) return fail_syntax(eof_string, size_);
        char e = data_[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail_syntax("invalid escape", pos_);
        }
        if (e != 'u') {
            if (out) *out += plain;
            // The raw run restarts after the escape, so the escape's own bytes are never copied.
            run = pos_;
            continue;
        }
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= size_) return fail_syntax(eof_string, size_);
            if (data_[pos_] != '\\') return fail_syntax("lone leading surrogate in hex escape", pos_ + 1);
            ++pos_;
            if (pos_ >= size_) return fail_syntax(eof_string, size_);
            if (data_[pos_] != 'u') return fail_syntax("lone leading surrogate in hex escape", pos_ + 1);
            ++pos_;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_syntax("lone leading surrogate in hex escape", pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A trailing surrogate without a leading one has no code point and is refused.
            return fail_syntax("invalid unicode code point", pos_);
        }
        if (out) append_utf8(*out, cp);
        run = pos_;
    }
}

bool Reader::read_string(std::string& out) {
    int c;
    if (!peek_value(c)) return false;
    if (c != '"') return invalid_type("a string");
    ++pos_;
    // Cleared first, so earlier contents never prefix the result.
    out.clear();
    return scan_string(&out, nullptr);
}

// With key null the string is only validated. The returned view points into the input, or into
// key_scratch_, which the next escaped key overwrites. Callers must use a key before scanning the
// next one.
bool Reader::scan_key(std::string_view* key) {
    // Keys without escapes are used in place; only escaped ones are decoded into the scratch text.
    const std::size_t start = pos_;
    bool escaped = false;
    if (!scan_string(nullptr, &escaped)) return false;
    if (!key) return true;
    if (!escaped) {
        *key = {data_ + start, pos_ - 1 - start};
        return true;
    }
    // A key with escapes is scanned twice: the first pass validates it and detects the escape, the
    // second decodes it. Rewinding to start is what makes the second pass possible.
    pos_ = start;
    key_scratch_.clear();
    if (!scan_string(&key_scratch_, nullptr)) return false;
    *key = key_scratch_;
    return true;
}

// Scalars are consumed so that the message can quote them, and the offset of fail_data then lies
// after them. Arrays and objects are only named "sequence" or "map", and pos_ stays on their
// opening bracket. A malformed scalar still fails with its syntax error instead.
bool Reader::invalid_type(std::string_view expecting) {
    int c;
    if (!peek_value(c)) return false;
    std::string found;
    switch (c) {
        case 'n':
            ++pos_;
            if (!ident("ull")) return false;
            found = "unit value";
            break;
        case 't':
            ++pos_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++pos_;
            std::string text;
            if (!scan_string(&text, nullptr)) return false;
            found = "string ";
            debug_string(found, text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return fail_at_peek("expected value");
            Number n;
            NumberKind kind;
            std::uint64_t u = 0;
            std::int64_t i = 0;
            double d = 0;
            if (!scan_number(n) || !classify(n, kind, u, i, d)) return false;
            found = describe_number(kind, u, i, d);
        }
    }
    return fail_data("invalid type: " + found + ", expected " + std::string(expecting));
}

bool Reader::begin_array() {
    // Arrays and objects share one depth counter, so mixed nesting counts together. The check
    // comes before the bracket is taken, so the error points at the bracket that went too deep.
    if (++depth_ > max_depth) return fail_at_peek("recursion limit exceeded");
    ++pos_;
    return true;
}

bool Reader::begin_object() { return begin_array(); }

// Call with first true before the first element. more=true means an element follows for the caller
// to read. more=false means a ']' was peeked but not taken, and the caller then calls end_list.
// Examples: "[1,]" gives "trailing comma", and "[1 2]" gives "expected `,` or `]`".
bool Reader::next_element(bool& first, bool& more) {
    int c = peek();
    more = false;
    if (c == ']') return true;
    if (c == ',' && !first) {
        ++pos_;
        c = peek();
        if (c == ']') return fail_at_peek("trailing comma");
        if (c < 0) return fail_at_peek(eof_value);
        more = true;
        return true;
    }
    if (c < 0) return fail_at_peek(eof_list);
    if (!first) return fail_at_peek("expected `,` or `]`");
    first = false;
    more = true;
    return true;
}

// Assumes the closing bracket or brace is at pos_, already peeked by the caller, and leaves the
// nesting level opened by begin_array or begin_object.
bool Reader::end_list() {
    ++pos_;
    --depth_;
    return true;
}

// Called after a fixed-size tuple has read its elements; first says whether none were read. A
// non-comma after at least one element is "trailing characters". Otherwise each remaining element
// is skipped and counted, so "[1,2,3]" for a pair returns surplus 1.
bool Reader::end_fixed(bool first, std::size_t& surplus) {
    surplus = 0;
    int c = peek();
    if (c == ']') return end_list();
    if (c < 0) return fail_at_peek(eof_list);
    if (c != ',' && !first) return fail_at_peek("trailing characters");
    // Surplus elements are a wrong shape, not a syntax fault: they are skipped (still checked for
    // their form) and counted for the caller's length error.
    for (;;) {
        bool more;
        if (!next_element(first, more)) return false;
        if (!more) break;
        if (!skip_value()) return false;
        ++surplus;
    }
    return end_list();
}

// Follows the same protocol as next_element, for object keys. With key null the key is only
// validated. A '}' is left for end_object to take.
bool Reader::next_key_impl(bool& first, bool& more, std::string_view* key) {
    int c = peek();
    more = false;
    if (c == '}') return true;
    if (c == ',' && !first) {
        ++pos_;
        c = peek();
    } else if (c < 0) {
        return fail_at_peek(eof_object);
    } else if (first) {
        first = false;
    } else {
        return fail_at_peek("expected `,` or `}`");
    }
    if (c == '"') {
        ++pos_;
        more = true;
        return scan_key(key);
    }
    if (c == '}') return fail_at_peek("trailing comma");
    if (c < 0) return fail_at_peek(eof_value);
    return fail_at_peek("key must be a string");
}

bool Reader::next_key(bool& first, bool& more, std::string_view& key) { return next_key_impl(first, more, &key); }

bool Reader::colon() {
    int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    // Running out of input before the colon counts as EOF inside the object, not as a missing
    // colon.
    return fail_at_peek(c < 0 ? eof_object : "expected `:`");
}

bool Reader::end_object() { return end_list(); }

// The tag must be a JSON string and is decoded like an object key. Any other value is described by
// invalid_type against "variant identifier".
bool Reader::variant_name(std::string_view& name) {
    int c;
    if (!peek_value(c)) return false;
    if (c != '"') return invalid_type("variant identifier");
    ++pos_;
    return scan_key(&name);
}

// Called after the single member's value. members starts at 1 to count that member. For example,
// {"Sos":{},"Battery":{}} skips the second member and fails with "invalid length 2, expected enum
// Condition with 1 member" when enum_name is "Condition".
bool Reader::end_variant_object(std::string_view enum_name) {
    int c = peek();
    if (c == '}') return end_list();
    // Noticed before the offending character is taken.
    if (c != ',') return fail_syntax(c < 0 ? eof_object : "expected value", pos_);
    // More members than the one variant: a wrong shape. The rest is skipped (still checked for
    // its form) and counted.
    std::size_t members = 1;
    bool first = false;
    for (;;) {
        bool more;
        if (!next_key_impl(first, more, nullptr)) return false;
        if (!more) break;
        if (!colon() || !skip_value()) return false;
        ++members;
    }
    // The closing brace is taken so the depth count stays balanced. The failure is still reported,
    // with its offset after the brace.
    end_object();
    return fail_data(variant_object_length(members, enum_name));
}

bool Reader::fail_empty_variant_object(std::string_view enum_name) {
    return fail_data(variant_object_length(0, enum_name));
}

std::string Reader::variant_object_length(std::size_t members, std::string_view enum_name) {
    return "invalid length " + std::to_string(members) + ", expected enum " + std::string(enum_name) + " with 1 member";
}

// One routine both builds a value tree and skips. With out null nothing is stored or allocated,
// but the same syntax, depth and UTF-8 checks run. On failure inside a container, the index or key
// is appended as the recursion unwinds, so path_ runs from the innermost segment outward.
bool Reader::skip_or_read(Value* out) {
    int c;
    if (!peek_value(c)) return false;
    switch (c) {
        case 'n':
            ++pos_;
            if (!ident("ull")) return false;
            if (out) *out = Value();
            return true;
        case 't':
            ++pos_;
            if (!ident("rue")) return false;
            if (out) *out = Value::from_bool(true);
            return true;
        case 'f':
            ++pos_;
            if (!ident("alse")) return false;
            if (out) *out = Value::from_bool(false);
            return true;
        case '"': {
            ++pos_;
            if (!out) return scan_string(nullptr, nullptr);
            std::string text;
            if (!scan_string(&text, nullptr)) return false;
            *out = Value::from_string(std::move(text));
            return true;
        }
        case '[': {
            if (!begin_array()) return false;
            std::vector<Value> items;
            bool first = true;
            for (std::size_t index = 0;; ++index) {
                bool more;
                if (!next_element(first, more)) return false;
                if (!more) break;
                Value item;
                if (!skip_or_read(out ? &item : nullptr)) {
                    // Path segments are recorded only when a tree is being built. A failure while
                    // skipping leaves the path as its callers set it.
                    if (out) note_index(index);
                    return false;
                }
                if (out) items.push_back(std::move(item));
            }
            end_list();
            if (out) *out = Value::from_array(std::move(items));
            return true;
        }
        case '{': {
            if (!begin_object()) return false;
            std::vector<Member> members;
            bool first = true;
            for (;;) {
                bool more;
                std::string_view key;
                if (!next_key_impl(first, more, out ? &key : nullptr)) return false;
                if (!more) break;
                Member m;
                if (out) m.key = key;
                if (!colon()) return false;
                if (!skip_or_read(out ? &m.value : nullptr)) {
                    if (out) note_key(m.key);
                    return false;
                }
                if (out) members.push_back(std::move(m));
            }
            end_object();
            if (out) *out = Value::from_object(std::move(members));
            return true;
        }
        default: break;
    }
    if (c != '-' && !is_digit(c)) return fail_at_peek("expected value");
    Number n;
    if (!scan_number(n)) return false;
    // A skipped number is only checked for its form, never converted.
    if (!out) return true;
    NumberKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    if (!classify(n, kind, u, i, d)) return false;
    switch (kind) {
        case NumberKind::unsigned_int: *out = Value::from_u64(u); break;
        case NumberKind::signed_int: *out = Value::from_i64(i); break;
        case NumberKind::floating: *out = Value::from_f64(d); break;
    }
    return true;
}

bool Reader::read_value(Value& out) { return skip_or_read(&out); }
bool Reader::skip_value() { return skip_or_read(nullptr); }

void Reader::note_index(std::size_t index) {
    // Without track_path no segments are stored, and the error's path stays empty.
    if (options_.track_path) path_.push_back(Segment{true, index, {}});
}

void Reader::note_key(std::string_view key) {
    if (!options_.track_path) return;
    // Keys come from the input: escaped, so that no line break or terminal sequence reaches a log.
    Segment segment{false, 0, {}};
    // For example, a key holding a newline reaches the path only in escaped form.
    debug_escaped(segment.key, key);
    path_.push_back(std::move(segment));
}

// Trailing whitespace is always accepted. With stop_after_value, whatever follows the value is
// left unread and unchecked.
bool Reader::finish() {
    if (options_.stop_after_value) return true;
    if (peek() >= 0) return fail_at_peek("trailing characters");
    return true;
}

// Meant to be called once after a failure, because the message is moved out. Lines are 1-based.
// The column counts bytes since the last newline up to the error offset, so with fail_at_peek it
// is the 1-based byte position of the offending character.
ReadError Reader::take_error() {
    ReadError e;
    e.category = category_;
    e.message = std::move(message_);
    e.line = 1;
    for (std::size_t p = 0; p < error_offset_ && p < size_; ++p) {
        if (data_[p] == '\n') {
            ++e.line;
            e.column = 0;
        } else {
            ++e.column;
        }
    }
    bool first = true;
    // path_ holds the innermost segment first, so walking it backwards builds the path from the
    // outside in. For example, segments Individual, data, [0] give "[0].data.Individual". A key at
    // the start gets no leading dot.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (it->is_index) {
            e.path += '[';
            e.path += std::to_string(it->index);
            e.path += ']';
        } else {
            if (!first) e.path += '.';
            e.path += it->key;
        }
        first = false;
    }
    return e;
}

}  // namespace tarnwick::json
