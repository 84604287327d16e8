// The built-in functions: conditionals, extremes, lengths, types, membership, rounding, the
// math:: and str:: families and the bit functions.
#include "expr/functions.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

namespace tarnwick::expr {

namespace {

Error expected(std::string_view what, const Value& got) {
    return Error(fmt::format("Expected a Value::{}, but got {}.", what, debug_text(got)));
}

Error expected_tuple_length(std::size_t length, const Args& args) {
    return Error(fmt::format("Expected a Value::Tuple of length {}, but got {}.", length, debug_text(args.to_value())));
}

Error expected_one_of(std::string_view types, const Value& got) {
    return Error(fmt::format("Expected one of {}, but got {}.", types, debug_text(got)));
}

Error invalid_index() { return Error("Tried to access a tuple or string at an invalid index"); }

// The elements of an argument that must be a tuple of exactly `length` values.
Result<std::span<const Value>> fixed_tuple(const Args& args, std::size_t length) {
    if (!args.is_tuple()) return expected("Tuple", *args.single);
    if (args.items.size() != length) return expected_tuple_length(length, args);
    return args.items;
}

Result<double> number(const Value& v) {
    if (v.is_int()) return static_cast<double>(v.as_int());
    if (v.is_float()) return v.as_float();
    return Error(fmt::format("Expected a Value::Float or Value::Int, but got {}.", debug_text(v)));
}

Result<double> single_number(const Args& args) {
    if (!args.is_tuple()) return number(*args.single);
    return number(args.to_value());
}

// ---- conditionals and extremes

Result<Value> fn_if(const Args& args) {
    auto items = fixed_tuple(args, 3);
    if (!items) return std::move(items).error();
    const Value& condition = (*items)[0];
    if (!condition.is_boolean()) return expected("Boolean", condition);
    return condition.as_boolean() ? (*items)[1] : (*items)[2];
}

// An int wins only when it lies strictly beyond every float; NaN elements are passed over.
template <bool Max>
Result<Value> extreme(const Args& args) {
    if (!args.is_tuple()) return expected("Tuple", *args.single);
    bool have_int = false;
    bool have_float = false;
    std::int64_t best_int = 0;
    double best_float = std::numeric_limits<double>::quiet_NaN();
    for (const Value& v : args.items) {
        if (v.is_int()) {
            if (!have_int || (Max ? v.as_int() > best_int : v.as_int() < best_int)) best_int = v.as_int();
            have_int = true;
        } else if (v.is_float()) {
            have_float = true;
            best_float = Max ? std::fmax(best_float, v.as_float()) : std::fmin(best_float, v.as_float());
        } else {
            return Error(fmt::format("Expected a Value::Float or Value::Int, but got {}.", debug_text(v)));
        }
    }
    if (have_int) {
        const double as_float = static_cast<double>(best_int);
        if (!have_float || std::isnan(best_float) || (Max ? as_float > best_float : as_float < best_float))
            return Value(best_int);
    }
    if (!have_float) return expected_one_of("Float, Int", args.to_value());  // an empty tuple
    return Value(best_float);
}

// ---- lengths, types, membership

Result<Value> fn_len(const Args& args) {
    if (args.is_tuple()) return Value(static_cast<std::int64_t>(args.items.size()));
    if (args.single->is_string()) return Value(static_cast<std::int64_t>(args.single->as_string().size()));
    return expected_one_of("String, Tuple", *args.single);
}

Result<Value> fn_typeof(const Args& args) {
    if (args.is_tuple()) return Value(std::string(type_name(Type::Tuple)));
    return Value(std::string(type_name(args.single->type())));
}

bool is_plain(const Value& v) { return v.is_string() || v.is_int() || v.is_float() || v.is_boolean(); }

bool holds(const Tuple& tuple, const Value& v) {
    return std::any_of(tuple.begin(), tuple.end(), [&](const Value& item) { return equal(item, v); });
}

Result<Value> fn_contains(const Args& args) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    const Value& haystack = (*items)[0];
    const Value& needle = (*items)[1];
    if (!haystack.is_tuple()) return expected("Tuple", haystack);
    if (!is_plain(needle)) return expected_one_of("String, Int, Float, Boolean", needle);
    return Value(holds(haystack.as_tuple(), needle));
}

Result<Value> fn_contains_any(const Args& args) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    const Value& haystack = (*items)[0];
    const Value& needles = (*items)[1];
    if (!haystack.is_tuple()) return expected("Tuple", haystack);
    if (!needles.is_tuple()) return expected("Tuple", needles);
    for (const Value& needle : needles.as_tuple())
        if (!is_plain(needle)) return expected_one_of("String, Int, Float, Boolean", needle);
    for (const Value& needle : needles.as_tuple())
        if (holds(haystack.as_tuple(), needle)) return Value(true);
    return Value(false);
}

// ---- numbers

template <double (*F)(double)>
Result<Value> float_fn(const Args& args) {
    auto x = single_number(args);
    if (!x) return std::move(x).error();
    return Value(F(*x));
}

double do_floor(double x) { return std::floor(x); }
double do_round(double x) { return std::round(x); }
double do_ceil(double x) { return std::ceil(x); }
double do_ln(double x) { return std::log(x); }
double do_log2(double x) { return std::log2(x); }
double do_log10(double x) { return std::log10(x); }
double do_exp(double x) { return std::exp(x); }
double do_exp2(double x) { return std::exp2(x); }
double do_sqrt(double x) { return std::sqrt(x); }
double do_cbrt(double x) { return std::cbrt(x); }
double do_sin(double x) { return std::sin(x); }
double do_cos(double x) { return std::cos(x); }
double do_tan(double x) { return std::tan(x); }
double do_asin(double x) { return std::asin(x); }
double do_acos(double x) { return std::acos(x); }
double do_atan(double x) { return std::atan(x); }
double do_sinh(double x) { return std::sinh(x); }
double do_cosh(double x) { return std::cosh(x); }
double do_tanh(double x) { return std::tanh(x); }
double do_asinh(double x) { return std::asinh(x); }
double do_acosh(double x) { return std::acosh(x); }
double do_atanh(double x) { return std::atanh(x); }

Result<Value> fn_abs(const Args& args) {
    if (!args.is_tuple() && args.single->is_int()) {
        const std::int64_t x = args.single->as_int();
        // The smallest int has no positive counterpart.
        if (x == std::numeric_limits<std::int64_t>::min()) return Error(fmt::format("Error negating -{}", x));
        return Value(x < 0 ? -x : x);
    }
    auto x = single_number(args);
    if (!x) return std::move(x).error();
    return Value(std::fabs(*x));
}

template <double (*F)(double, double)>
Result<Value> float_fn2(const Args& args) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    auto x = number((*items)[0]);
    if (!x) return std::move(x).error();
    auto y = number((*items)[1]);
    if (!y) return std::move(y).error();
    return Value(F(*x, *y));
}

double do_log(double x, double base) { return std::log(x) / std::log(base); }
double do_pow(double x, double y) { return std::pow(x, y); }
double do_atan2(double y, double x) { return std::atan2(y, x); }
double do_hypot(double x, double y) { return std::hypot(x, y); }

template <bool (*F)(double)>
Result<Value> float_test(const Args& args) {
    auto x = single_number(args);
    if (!x) return std::move(x).error();
    return Value(F(*x));
}

bool do_is_nan(double x) { return std::isnan(x); }
bool do_is_finite(double x) { return std::isfinite(x); }
bool do_is_infinite(double x) { return std::isinf(x); }
bool do_is_normal(double x) { return std::isnormal(x); }

// ---- strings (valid UTF-8: texts come from the compiled text or from other string functions)

Result<const std::string*> single_string(const Args& args) {
    if (args.is_tuple()) return expected("String", args.to_value());
    if (!args.single->is_string()) return expected("String", *args.single);
    return &args.single->as_string();
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

char32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
    auto lead = static_cast<unsigned char>(s[pos]);
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    return cp;
}


// Unicode case mapping of the C.UTF-8 locale (one character to one character); ASCII only when
// that locale is missing.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

template <bool Upper>
Result<Value> change_case(const Args& args) {
    auto s = single_string(args);
    if (!s) return std::move(s).error();
    const std::string& text = **s;
    std::string out;
    out.reserve(text.size());
    locale_t locale = utf8_locale();
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
        char32_t cp = decode(text, pos, len);
        char32_t mapped = cp;
        if (locale != static_cast<locale_t>(nullptr)) {
            auto w = static_cast<wint_t>(cp);
            mapped = static_cast<char32_t>(Upper ? towupper_l(w, locale) : towlower_l(w, locale));
        } else if (cp < 0x80) {
            mapped = static_cast<char32_t>(Upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
        }
        // Never produce a surrogate or an invalid code point, whatever the locale table says.
        if (mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) mapped = cp;
        append_utf8(out, static_cast<std::uint32_t>(mapped));
        pos += len;
    }
    return Value(std::move(out));
}

bool is_white_space(char32_t cp) {
    return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

Result<Value> fn_trim(const Args& args) {
    auto s = single_string(args);
    if (!s) return std::move(s).error();
    const std::string& text = **s;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
        if (!is_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
        pos += len;
        if (!is_white_space(decode(text, pos - len, len))) end = pos;
    }
    return Value(text.substr(begin, end - begin));
}

Result<Value> fn_str_from(const Args& args) { return Value(to_text(args.to_value())); }

bool is_char_boundary(const std::string& s, std::size_t pos) {
    return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

Result<Value> fn_substring(const Args& args) {
    if (!args.is_tuple()) return expected("Tuple", *args.single);
    if (args.items.size() < 2 || args.items.size() > 3)
        return Error(fmt::format("Expected a Value::Tuple of length 2 to 3, but got {}.", debug_text(args.to_value())));
    const Value& subject = args.items[0];
    if (!subject.is_string()) return expected("String", subject);
    const std::string& s = subject.as_string();
    const Value& start_value = args.items[1];
    if (!start_value.is_int()) return expected("Int", start_value);
    std::int64_t start = start_value.as_int();
    std::int64_t end = static_cast<std::int64_t>(s.size());
    if (args.items.size() == 3) {
        if (!args.items[2].is_int()) return expected("Int", args.items[2]);
        end = args.items[2].as_int();
    }
    if (start < 0 || end < 0 || start > end || end > static_cast<std::int64_t>(s.size())) return invalid_index();
    const auto from = static_cast<std::size_t>(start);
    const auto to = static_cast<std::size_t>(end);
    if (!is_char_boundary(s, from) || !is_char_boundary(s, to)) return invalid_index();
    return Value(s.substr(from, to - from));
}

// ---- bits

Result<std::pair<std::int64_t, std::int64_t>> two_ints(const Args& args) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    if (!(*items)[0].is_int()) return expected("Int", (*items)[0]);
    if (!(*items)[1].is_int()) return expected("Int", (*items)[1]);
    return std::pair{(*items)[0].as_int(), (*items)[1].as_int()};
}

enum class Bits { And, Or, Xor, Shl, Shr };

template <Bits B>
Result<Value> bit_fn(const Args& args) {
    auto pair = two_ints(args);
    if (!pair) return std::move(pair).error();
    auto [a, b] = *pair;
    const auto count = static_cast<unsigned>(static_cast<std::uint64_t>(b) & 63u);
    switch (B) {
    case Bits::And: return Value(a & b);
    case Bits::Or: return Value(a | b);
    case Bits::Xor: return Value(a ^ b);
    case Bits::Shl: return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << count));
    case Bits::Shr: return Value(a >> count);  // arithmetic: the sign is kept
    }
    return Value(a);
}

Result<Value> fn_bitnot(const Args& args) {
    if (args.is_tuple()) return expected("Int", args.to_value());
    if (!args.single->is_int()) return expected("Int", *args.single);
    return Value(~args.single->as_int());
}

struct Entry {
    std::string_view name;
    BuiltIn function;
};

constexpr Entry FUNCTIONS[] = {
    {"if", fn_if},
    {"min", extreme<false>},
    {"max", extreme<true>},
    {"len", fn_len},
    {"typeof", fn_typeof},
    {"contains", fn_contains},
    {"contains_any", fn_contains_any},
    {"floor", float_fn<do_floor>},
    {"round", float_fn<do_round>},
    {"ceil", float_fn<do_ceil>},
    {"math::abs", fn_abs},
    {"math::ln", float_fn<do_ln>},
    {"math::log2", float_fn<do_log2>},
    {"math::log10", float_fn<do_log10>},
    {"math::exp", float_fn<do_exp>},
    {"math::exp2", float_fn<do_exp2>},
    {"math::sqrt", float_fn<do_sqrt>},
    {"math::cbrt", float_fn<do_cbrt>},
    {"math::sin", float_fn<do_sin>},
    {"math::cos", float_fn<do_cos>},
    {"math::tan", float_fn<do_tan>},
    {"math::asin", float_fn<do_asin>},
    {"math::acos", float_fn<do_acos>},
    {"math::atan", float_fn<do_atan>},
    {"math::sinh", float_fn<do_sinh>},
    {"math::cosh", float_fn<do_cosh>},
    {"math::tanh", float_fn<do_tanh>},
    {"math::asinh", float_fn<do_asinh>},
    {"math::acosh", float_fn<do_acosh>},
    {"math::atanh", float_fn<do_atanh>},
    {"math::log", float_fn2<do_log>},
    {"math::pow", float_fn2<do_pow>},
    {"math::atan2", float_fn2<do_atan2>},
    {"math::hypot", float_fn2<do_hypot>},
    {"math::is_nan", float_test<do_is_nan>},
    {"math::is_finite", float_test<do_is_finite>},
    {"math::is_infinite", float_test<do_is_infinite>},
    {"math::is_normal", float_test<do_is_normal>},
    {"str::to_lowercase", change_case<false>},
    {"str::to_uppercase", change_case<true>},
    {"str::trim", fn_trim},
    {"str::from", fn_str_from},
    {"str::substring", fn_substring},
    {"bitand", bit_fn<Bits::And>},
    {"bitor", bit_fn<Bits::Or>},
    {"bitxor", bit_fn<Bits::Xor>},
    {"bitnot", fn_bitnot},
    {"shl", bit_fn<Bits::Shl>},
    {"shr", bit_fn<Bits::Shr>},
};

}  // namespace

Value Args::to_value() const {
    if (single != nullptr) return *single;
    return Value(Tuple(items.begin(), items.end()));
}

std::int32_t find_function(std::string_view name) {
    for (std::size_t i = 0; i < std::size(FUNCTIONS); ++i)
        if (FUNCTIONS[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

BuiltIn function_at(std::int32_t index) { return FUNCTIONS[static_cast<std::size_t>(index)].function; }

}  // namespace tarnwick::expr
