// Tokens of the expression language.
#include "expr/tokenizer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tarnwick::expr {

namespace {

// Characters that start an operator and also end any literal, so "a+b" splits into three tokens;
// the point is absent, which keeps "1.5" and "a.b" in one literal.
bool is_operator_char(char c) {
    switch (c) {
        case '+':
        case '-':
        case '*':
        case '/':
        case '%':
        case '^':
        case '=':
        case '!':
        case '>':
        case '<':
        case '&':
        case '|':
        case '(':
        case ')':
        case ',':
        case ';': return true;
        default: return false;
    }
}

// A literal ends at the end of the text, at an operator character, at a quote or where white space
// begins, so a"b" yields the identifier a followed by the string b.
bool ends_literal(std::string_view s, std::size_t pos) {
    return pos >= s.size() || is_operator_char(s[pos]) || s[pos] == '"' || white_space_at(s, pos) > 0;
}

// Only `a` is folded to lower case, and only in ASCII, so `b` must be given in lower case, as
// every caller here does ("inf", "infinity", "nan").
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits, an optional point with digits, an optional exponent; at least one mantissa digit.
// A sign may lead the exponent only (a literal never holds a sign elsewhere).
bool is_decimal_float(std::string_view s) {
    // Mantissa digits are counted on both sides of the point, so ".5" and "5." pass while "." and
    // "e3" fail.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++exponent_digits;
    }
    // The exponent needs a digit and must end the text: "1e" and "1e+" fail, and so does "1e3x".
    return exponent_digits > 0 && i == s.size();
}

// A token with only kind and offset set; text and the numeric fields keep their defaults.
Token make(Tok kind, std::size_t offset) {
    Token t;
    t.kind = kind;
    t.offset = offset;
    return t;
}

}  // namespace

// The words are checked first because is_decimal_float rejects letters; a sign never reaches here,
// so "-inf" arrives as Minus followed by inf.
std::optional<double> parse_float(std::string_view s) {
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
        return std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (!is_decimal_float(s)) return std::nullopt;
    double value = 0;
    // from_chars fails with a range error on "1e400" or "1e-400", and the text falls through to
    // strtod.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size()) return value;
    // Out of range: strtod rounds to infinity or to zero as the text asks.
    std::string copy(s);
    errno = 0;
    // strtod needs a NUL-terminated text, hence the copy; the text already passed
    // is_decimal_float, so strtod consumes all of it, giving inf for "1e400".
    return std::strtod(copy.c_str(), nullptr);
}

// Order matters: the decimal int is tried first, so "42" becomes Int 42, while
// "99999999999999999999" overflows int64, fails here and becomes Float 1e20 further down.
std::optional<Token> classify_literal(std::string_view s) {
    Token t;
    if (!s.empty() && std::all_of(s.begin(), s.end(), is_digit)) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), t.i);
        if (ec == std::errc() && end == s.data() + s.size()) {
            t.kind = Tok::Int;
            return t;
        }
    }
    // Only a lowercase "0x" with at least one digit; "0X1F" and "0xFFFFFFFFFFFFFFFF" (above int64)
    // match neither int nor float and end up as identifiers.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && std::all_of(s.begin() + 2, s.end(), is_hex_digit)) {
        auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), t.i, 16);
        if (ec == std::errc() && end == s.data() + s.size()) {
            t.kind = Tok::Int;
            return t;
        }
    }
    if (auto f = parse_float(s)) {
        t.kind = Tok::Float;
        t.f = *f;
        return t;
    }
    // Booleans are lowercase only; "True" becomes an identifier.
    if (s == "true" || s == "false") {
        t.kind = Tok::Boolean;
        t.b = s == "true";
        return t;
    }
    return std::nullopt;
}

Result<std::vector<Token>> tokenize(std::string_view s) {
    // The whole text is checked before scanning, so every offset below is a byte offset into valid
    // UTF-8.
    if (!valid_utf8(s)) return Error("the expression is not valid UTF-8");
    std::vector<Token> out;
    std::size_t pos = 0;
    // Tests the two bytes at pos and pos+1, with bounds checked, for comment openers.
    auto two = [&](char a, char b) { return pos + 1 < s.size() && s[pos] == a && s[pos + 1] == b; };

    while (pos < s.size()) {
        if (std::size_t w = white_space_at(s, pos)) {
            pos += w;
            continue;
        }
        // A line comment runs up to and including the newline, or to the end of the text.
        if (two('/', '/')) {
            std::size_t end = s.find('\n', pos);
            pos = end == std::string_view::npos ? s.size() : end + 1;
            continue;
        }
        if (two('/', '*')) {
            std::size_t end = s.find("*/", pos + 2);
            if (end == std::string_view::npos) return Error(fmt::format("comment at byte {} is not closed", pos));
            pos = end + 2;
            continue;
        }
        const std::size_t start = pos;
        char c = s[pos];
        if (c == '"') {
            Token t = make(Tok::String, start);
            ++pos;
            for (;;) {
                if (pos >= s.size()) return Error(fmt::format("string at byte {} is not closed", start));
                char d = s[pos++];
                if (d == '"') break;
                if (d == '\\') {
                    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\\')) {
                        t.text += s[pos++];
                        continue;
                    }
                    return Error(fmt::format("unknown escape in the string at byte {}", start));
                }
                t.text += d;
            }
            out.push_back(std::move(t));
            continue;
        }
        // The table is scanned in order with longer forms before their prefixes, so "&&=" wins
        // over "&&" and "==" over "=".
        if (is_operator_char(c)) {
            // Longest operator first.
            static constexpr std::pair<std::string_view, Tok> OPERATORS[] = {
                {"&&=", Tok::AndAssign},
                {"||=", Tok::OrAssign},
                {"==", Tok::Eq},
                {"!=", Tok::Neq},
                {">=", Tok::Geq},
                {"<=", Tok::Leq},
                {"&&", Tok::And},
                {"||", Tok::Or},
                {"+=", Tok::PlusAssign},
                {"-=", Tok::MinusAssign},
                {"*=", Tok::StarAssign},
                {"/=", Tok::SlashAssign},
                {"%=", Tok::PercentAssign},
                {"^=", Tok::HatAssign},
                {"+", Tok::Plus},
                {"-", Tok::Minus},
                {"*", Tok::Star},
                {"/", Tok::Slash},
                {"%", Tok::Percent},
                {"^", Tok::Hat},
                {">", Tok::Gt},
                {"<", Tok::Lt},
                {"!", Tok::Not},
                {"(", Tok::LParen},
                {")", Tok::RParen},
                {"=", Tok::Assign},
                {",", Tok::Comma},
                {";", Tok::Semicolon},
            };
            bool found = false;
            for (const auto& [symbol, kind] : OPERATORS) {
                // substr clamps at the end of the text, so a partial match near the end compares
                // unequal instead of reading past it.
                if (symbol.front() == c && s.substr(pos, symbol.size()) == symbol) {
                    out.push_back(make(kind, start));
                    pos += symbol.size();
                    found = true;
                    break;
                }
            }
            // A lone '&' or '|' matches no entry and refuses the text.
            if (!found) return Error(fmt::format("unknown operator '{}' at byte {}", c, start));
            continue;
        }

        // A literal or identifier: everything up to white space, an operator character or a quote.
        while (!ends_literal(s, pos)) ++pos;
        // The literal has at least one byte: the character at start is neither white space, a
        // quote nor an operator character.
        std::string_view literal = s.substr(start, pos - start);
        if (auto t = classify_literal(literal)) {
            t->offset = start;
            out.push_back(std::move(*t));
            continue;
        }
        // 1e-3, 2.5e+4: the sign and the following literal belong to the number.
        if (pos + 1 < s.size() && (s[pos] == '+' || s[pos] == '-') && !ends_literal(s, pos + 1)) {
            std::size_t end = pos + 1;
            while (!ends_literal(s, end)) ++end;
            if (auto f = parse_float(s.substr(start, end - start))) {
                Token t = make(Tok::Float, start);
                t.f = *f;
                out.push_back(std::move(t));
                pos = end;
                continue;
            }
        }
        // Anything else becomes an identifier with its raw text, for instance "1.2.3" or "1e".
        Token t = make(Tok::Identifier, start);
        t.text = std::string(literal);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace tarnwick::expr
