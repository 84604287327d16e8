// The built-in functions: conditionals, extremes, lengths, types, membership, rounding, the
// math:: and str:: families and the bit functions.
#include "expr/functions.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

namespace tarnwick::expr {

namespace {

// Builds the usual type-mismatch message: the wanted Value type by name, then the value received
// as debug_text renders it.
Error expected(std::string_view what, const Value& got) {
    return Error(fmt::format("Expected a Value::{}, but got {}.", what, debug_text(got)));
}

// Used when a tuple argument has the wrong number of elements; the whole tuple is shown, so the
// reader can count its elements.
Error expected_tuple_length(std::size_t length, std::span<const Value> items) {
    return Error(fmt::format("Expected a Value::Tuple of length {}, but got {}.", length, debug_text(items)));
}

Error expected_one_of(std::string_view types, const Value& got) {
    return Error(fmt::format("Expected one of {}, but got {}.", types, debug_text(got)));
}

Error expected_number(std::string_view got) {
    return Error(fmt::format("Expected a Value::Float or Value::Int, but got {}.", got));
}

// The error for an argument that must be one value but is a tuple.
Error expected_not_tuple(std::string_view what, const Args& args) {
    return Error(fmt::format("Expected a Value::{}, but got {}.", what, debug_text(args.items)));
}

// str::substring uses this for offsets out of range and also for offsets that cut into a
// multi-byte character.
Error invalid_index() { return Error("Tried to access a tuple or string at an invalid index"); }

// The elements of an argument that must be a tuple of exactly `length` values.
Result<std::span<Value>> fixed_tuple(const Args& args, std::size_t length) {
    // A single value is refused before the length is checked, so if(true) reports a missing tuple
    // rather than a wrong length. The span returned views args.items itself, so a caller may move
    // elements out, as fn_if does.
    if (!args.is_tuple()) return expected("Tuple", *args.single);
    if (args.items.size() != length) return expected_tuple_length(length, args.items);
    return args.items;
}

// Widens an int to double, which is exact up to 2^53 in magnitude; anything that is neither int
// nor float is refused.
Result<double> number(const Value& v) {
    if (v.is_int()) return static_cast<double>(v.as_int());
    if (v.is_float()) return v.as_float();
    return expected_number(debug_text(v));
}

// A tuple is never one number: its elements appear in the message, and none is picked out.
Result<double> single_number(const Args& args) {
    if (!args.is_tuple()) return number(*args.single);
    return expected_number(debug_text(args.items));
}

// ---- conditionals and extremes

Result<Value> fn_if(Args& args, Budget&) {
    // The condition must be a Boolean; numbers and strings are not taken as true or false. Both
    // branches arrive as values already computed, so the call only chooses between them.
    auto items = fixed_tuple(args, 3);
    if (!items) return std::move(items).error();
    const std::span<Value> abc = *items;
    if (!abc[0].is_boolean()) return expected("Boolean", abc[0]);
    Value chosen;  // taken over, not copied
    // Index 1 for true, 2 for false: if((true, "a", "b")) moves "a" out of the argument and leaves
    // that element moved-from.
    chosen = std::move(abc[abc[0].as_boolean() ? 1 : 2]);
    return chosen;
}

// An int wins only when it lies strictly beyond every float; NaN elements are passed over.
template <bool Max>
Result<Value> extreme(Args& args, Budget&) {
    // Refuses a single value: the extremes are taken only over a tuple's elements.
    if (!args.is_tuple()) return expected("Tuple", *args.single);
    bool have_int = false;
    bool have_float = false;
    std::int64_t best_int = 0;
    // Starting at NaN works because fmax and fmin return the other operand when one is NaN: the
    // first float replaces it, later NaN elements are skipped, and an all-NaN run leaves NaN.
    double best_float = std::numeric_limits<double>::quiet_NaN();
    for (const Value& v : args.items) {
        if (v.is_int()) {
            // Ints are compared as int64 on their own, so large ints are never rounded against
            // each other; only the final winner is converted.
            if (!have_int || (Max ? v.as_int() > best_int : v.as_int() < best_int)) best_int = v.as_int();
            have_int = true;
        } else if (v.is_float()) {
            have_float = true;
            best_float = Max ? std::fmax(best_float, v.as_float()) : std::fmin(best_float, v.as_float());
        } else {
            return expected_number(debug_text(v));
        }
    }
    // Worked cases: max((3, 2.5)) gives 3.0 > 2.5, so Int 3; max((3, 3.0)) is not strictly beyond,
    // so Float 3.0; with only NaN floats the int wins.
    if (have_int) {
        const double as_float = static_cast<double>(best_int);
        if (!have_float || std::isnan(best_float) || (Max ? as_float > best_float : as_float < best_float))
            return Value(best_int);
    }
    // Only an empty tuple reaches here with no float, since any other element either set a flag or
    // returned an error; a tuple of NaNs alone returns Float NaN.
    if (!have_float) return expected_one_of("Float, Int", Value(Tuple()));  // an empty tuple
    return Value(best_float);
}

// ---- lengths, types, membership

Result<Value> fn_len(Args& args, Budget&) {
    // A tuple counts elements; a string counts bytes, not characters, so len("é") is 2.
    if (args.is_tuple()) return Value(static_cast<std::int64_t>(args.items.size()));
    if (args.single->is_string()) return Value(static_cast<std::int64_t>(args.single->as_string().size()));
    return expected_one_of("String, Tuple", *args.single);
}

Result<Value> fn_typeof(Args& args, Budget&) {
    // A tuple argument is named by its type, the same name a single tuple value would get through
    // its own type().
    if (args.is_tuple()) return Value(std::string(type_name(Type::Tuple)));
    return Value(std::string(type_name(args.single->type())));
}

// The four types a needle may have; other types are refused as needles and never match in
// PlainSet.
bool is_plain(const Value& v) { return v.is_string() || v.is_int() || v.is_float() || v.is_boolean(); }

// A linear scan with equal(), enough for one needle; several needles go through PlainSet instead.
bool holds(const Tuple& tuple, const Value& v) {
    return std::any_of(tuple.begin(), tuple.end(), [&](const Value& item) { return equal(item, v); });
}

// Plain values sorted by type, so that a look-up is a binary search and a membership test of n
// values in m costs (n + m) log m whatever the values are. Equal as equal() has it: an int never
// equals a float, 0.0 equals -0.0, NaN equals nothing.
class PlainSet {
public:
    // Holds views into the strings of `values`, so the set must not outlive them. NaN floats are
    // dropped, since they equal nothing, and booleans shrink to two flags.
    explicit PlainSet(std::span<const Value> values) {
        for (const Value& v : values) {
            switch (v.type()) {
                case Type::String: strings_.push_back(v.as_string()); break;
                case Type::Float:
                    if (!std::isnan(v.as_float())) floats_.push_back(v.as_float());
                    break;
                case Type::Int: ints_.push_back(v.as_int()); break;
                case Type::Boolean: (v.as_boolean() ? has_true_ : has_false_) = true; break;
                default: break;
            }
        }
        // Sorting makes every look-up a binary search; for doubles, < treats 0.0 and -0.0 as
        // equivalent, so either finds the other, as equal() has it.
        std::sort(strings_.begin(), strings_.end());
        std::sort(floats_.begin(), floats_.end());
        std::sort(ints_.begin(), ints_.end());
    }

    bool holds(const Value& v) const {
        switch (v.type()) {
            case Type::String:
                // Compares strings byte by byte, so case and normalisation both matter.
                return std::binary_search(strings_.begin(), strings_.end(), std::string_view(v.as_string()));
            case Type::Float:  // a NaN would pass the search, which takes "not less" for equal
                return !std::isnan(v.as_float()) && std::binary_search(floats_.begin(), floats_.end(), v.as_float());
            case Type::Int: return std::binary_search(ints_.begin(), ints_.end(), v.as_int());
            case Type::Boolean: return v.as_boolean() ? has_true_ : has_false_;
            default: return false;
        }
    }

private:
    std::vector<std::string_view> strings_;
    std::vector<double> floats_;
    std::vector<std::int64_t> ints_;
    bool has_true_ = false;
    bool has_false_ = false;
};

// Takes (haystack, needle). Haystack elements of any type are compared through equal(), so
// contains(((1, 2.0), 2)) is false: an int never equals a float.
Result<Value> fn_contains(Args& args, Budget&) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    const Value& haystack = (*items)[0];
    const Value& needle = (*items)[1];
    if (!haystack.is_tuple()) return expected("Tuple", haystack);
    if (!is_plain(needle)) return expected_one_of("String, Int, Float, Boolean", needle);
    return Value(holds(haystack.as_tuple(), needle));
}

Result<Value> fn_contains_any(Args& args, Budget&) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    const Value& haystack = (*items)[0];
    const Value& needles = (*items)[1];
    if (!haystack.is_tuple()) return expected("Tuple", haystack);
    if (!needles.is_tuple()) return expected("Tuple", needles);
    // Every needle is checked before any search, so one bad needle fails the call even when
    // another would have matched.
    for (const Value& needle : needles.as_tuple())
        if (!is_plain(needle)) return expected_one_of("String, Int, Float, Boolean", needle);
    const PlainSet wanted(needles.as_tuple());
    const Tuple& held = haystack.as_tuple();
    // Haystack elements of types the set does not hold simply never match; the loop stops at the
    // first hit.
    return Value(std::any_of(held.begin(), held.end(), [&](const Value& item) { return wanted.holds(item); }));
}

// ---- numbers

template <double (*F)(double)>
Result<Value> float_fn(Args& args, Budget&) {
    // Ints are converted first, so the result is always a Float: floor(3) gives 3.0.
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

Result<Value> fn_abs(Args& args, Budget&) {
    // An int stays an Int; floats, and the errors for other types, go through single_number:
    // math::abs(-2.5) gives 2.5.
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

// Takes a tuple of exactly two numbers, ints or floats, in the order given to F; the result is
// always a Float.
template <double (*F)(double, double)>
Result<Value> float_fn2(Args& args, Budget&) {
    auto items = fixed_tuple(args, 2);
    if (!items) return std::move(items).error();
    auto x = number((*items)[0]);
    if (!x) return std::move(x).error();
    auto y = number((*items)[1]);
    if (!y) return std::move(y).error();
    return Value(F(*x, *y));
}

// Change of base: math::log((8, 2)) is ln 8 / ln 2, which is 3 up to rounding.
double do_log(double x, double base) { return std::log(x) / std::log(base); }
double do_pow(double x, double y) { return std::pow(x, y); }
// The first argument is y, as in std::atan2: math::atan2((1, 0)) gives pi/2.
double do_atan2(double y, double x) { return std::atan2(y, x); }
double do_hypot(double x, double y) { return std::hypot(x, y); }

template <bool (*F)(double)>
Result<Value> float_test(Args& args, Budget&) {
    auto x = single_number(args);
    if (!x) return std::move(x).error();
    return Value(F(*x));
}

bool do_is_nan(double x) { return std::isnan(x); }
bool do_is_finite(double x) { return std::isfinite(x); }
bool do_is_infinite(double x) { return std::isinf(x); }
bool do_is_normal(double x) { return std::isnormal(x); }

// ---- strings (valid UTF-8: texts come from the compiled text or from other string functions)

// The argument's string, which the function may change in place and return.
Result<std::string*> single_string(Args& args) {
    // Points into the argument itself, so a string function can trim or move the text without
    // copying it.
    if (args.is_tuple()) return expected_not_tuple("String", args);
    if (!args.single->is_string()) return expected("String", *args.single);
    return &args.single->as_string();
}

// Unicode case mapping of the C.UTF-8 locale (one character to one character); ASCII only when
// that locale is missing.
locale_t utf8_locale() {
    // Created once, by a thread-safe static initialisation, and kept for the process; null when
    // the system lacks the locale, which change_case checks.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Costs a string function's output: the bytes written, or read when it reads more.
Result<Value> charged(std::string out, std::size_t read, Budget& budget) {
    // Charges max(written, read): lowercasing 100 bytes that stay 100 bytes costs 100, and a
    // shrinking output still pays for the bytes read.
    auto spent = budget.spend(std::max(out.size(), read));
    if (!spent) return std::move(spent).error();
    return Value(std::move(out));
}

template <bool Upper>
Result<Value> change_case(Args& args, Budget& budget) {
    auto s = single_string(args);
    if (!s) return std::move(s).error();
    const std::string& text = **s;
    std::string out;
    // The output is usually as long as the input, though a mapping may change a character's
    // encoded length.
    out.reserve(text.size());
    std::size_t mapped_outside_ascii = 0;
    locale_t locale = utf8_locale();
    // The characters mapped last, so that the locale's table is asked about each one about once.
    std::array<std::pair<char32_t, char32_t>, 64> recent;
    recent.fill({0, 0});  // never asked: ASCII does not come this way
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            // ASCII maps within ASCII in every locale: a whole run at once.
            std::size_t end = pos;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
            // The run is appended by growing the output once and then mapping straight into the
            // new bytes.
            const std::size_t at = out.size();
            out.resize(at + (end - pos));
            std::transform(text.begin() + static_cast<std::ptrdiff_t>(pos), text.begin() + static_cast<std::ptrdiff_t>(end),
                           out.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
                               if (Upper) return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
                               return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                           });
            pos = end;
            continue;
        }
        const Utf8Step step = decode_utf8(std::string_view(text).substr(pos));
        if (!step.valid) {
            // Strings are valid UTF-8 from the start; should one not be, its bytes pass unchanged.
            out.append(text, pos, step.length);
            pos += step.length;
            continue;
        }
        const char32_t cp = step.cp;
        // Every non-ASCII character is counted, cached or not, so the charge does not depend on
        // how well the cache hits.
        ++mapped_outside_ascii;
        // Slot by code point mod 64: U+00E9 (233) lands in slot 41. A collision just overwrites
        // the slot and asks the locale again.
        auto& [asked, mapped] = recent[cp % recent.size()];
        if (asked != cp) {
            asked = cp;
            mapped = cp;
            // Without the locale, mapped stays cp, so non-ASCII characters pass unchanged.
            if (locale != static_cast<locale_t>(nullptr)) {
                auto w = static_cast<wint_t>(cp);
                mapped = static_cast<char32_t>(Upper ? towupper_l(w, locale) : towlower_l(w, locale));
            }
            // Never produce a surrogate or an invalid code point, whatever the locale table says.
            if (mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) mapped = cp;
        }
        append_utf8(out, static_cast<std::uint32_t>(mapped));
        pos += step.length;
    }
    // Two charges: CASE_MAP_UNITS per non-ASCII character, then, through charged, the bytes
    // written or read.
    auto spent = budget.spend(mapped_outside_ascii * CASE_MAP_UNITS);
    if (!spent) return std::move(spent).error();
    return charged(std::move(out), text.size(), budget);
}

// An invalid sequence never counts as white space, so trimming stops at it.
bool is_white_space(const Utf8Step& step) { return step.valid && tarnwick::is_white_space(step.cp); }

// Only the white space at either end is read; the string is cut in place.
Result<Value> fn_trim(Args& args, Budget& budget) {
    auto s = single_string(args);
    if (!s) return std::move(s).error();
    std::string& text = **s;
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes (10xxxxxx) to the first byte of the last character,
        // then decodes only that character.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_utf8(std::string_view(text).substr(start, end - start)))) break;
        end = start;
    }
    // This scan stops at `end`, so an all-white string gives begin == end and an empty result.
    std::size_t begin = 0;
    while (begin < end) {
        const Utf8Step step = decode_utf8(std::string_view(text).substr(begin, end - begin));
        if (!is_white_space(step)) break;
        begin += step.length;
    }
    // The string is cut at the end first, so the erase below moves only the kept bytes.
    text.resize(end);
    if (begin > 0) {
        // Trace: "  ab " has end 4 and begin 2; after resize it is "  ab", then 2 units are spent
        // and the erase leaves "ab". Cutting only the end costs nothing.
        auto spent = budget.spend(end - begin);  // the rest moves to the front
        if (!spent) return std::move(spent).error();
        text.erase(0, begin);
    }
    return Value(std::move(text));
}

Result<Value> fn_str_from(Args& args, Budget& budget) {
    // A string is moved through unchanged and unquoted; every other value is written out by
    // to_text.
    if (!args.is_tuple() && args.single->is_string()) return Value(std::move(args.single->as_string()));
    // Quoting can double a text at every level, so the writing stops once it is over the limit.
    const std::size_t room = budget.left() + 1;
    return charged(args.is_tuple() ? to_text(args.items, room) : to_text(*args.single, room), 0, budget);
}

// True at the end or at any byte that is not a continuation byte (10xxxxxx).
bool is_char_boundary(const std::string& s, std::size_t pos) {
    return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// Takes (string, start) or (string, start, end) as byte offsets, with end exclusive and defaulting
// to the length.
Result<Value> fn_substring(Args& args, Budget& budget) {
    if (!args.is_tuple()) return expected("Tuple", *args.single);
    if (args.items.size() < 2 || args.items.size() > 3)
        return Error(fmt::format("Expected a Value::Tuple of length 2 to 3, but got {}.", debug_text(args.items)));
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
    // str::substring(("abc", 1)) gives "bc"; start == end gives ""; negative offsets and offsets
    // past the length are refused.
    if (start < 0 || end < 0 || start > end || end > static_cast<std::int64_t>(s.size())) return invalid_index();
    const auto from = static_cast<std::size_t>(start);
    const auto to = static_cast<std::size_t>(end);
    // In "é", two bytes long, offset 1 falls inside the character and is refused.
    if (!is_char_boundary(s, from) || !is_char_boundary(s, to)) return invalid_index();
    return charged(s.substr(from, to - from), 0, budget);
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
Result<Value> bit_fn(Args& args, Budget&) {
    auto pair = two_ints(args);
    if (!pair) return std::move(pair).error();
    auto [a, b] = *pair;
    // Only the low six bits of b count as the shift distance, so shl((1, 65)) shifts by 1 and
    // gives 2; the other operations ignore count.
    const auto count = static_cast<unsigned>(static_cast<std::uint64_t>(b) & 63u);
    switch (B) {
        case Bits::And: return Value(a & b);
        case Bits::Or: return Value(a | b);
        case Bits::Xor: return Value(a ^ b);
        // Shifting as unsigned drops the bits pushed past the top without signed overflow: shl((1,
        // 63)) gives the smallest int.
        case Bits::Shl: return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << count));
        // shr((-8, 1)) gives -4.
        case Bits::Shr: return Value(a >> count);  // arithmetic: the sign is kept
    }
    // Reached by no listed Bits value; it only gives the function a return on every path.
    return Value(a);
}

Result<Value> fn_bitnot(Args& args, Budget&) {
    if (args.is_tuple()) return expected_not_tuple("Int", args);
    if (!args.single->is_int()) return expected("Int", *args.single);
    // Flips every bit of the two's-complement int: bitnot(0) gives -1 and bitnot(-1) gives 0.
    return Value(~args.single->as_int());
}

struct Entry {
    std::string_view name;
    BuiltIn function;
};

// A function's position here is the index that find_function returns and that function_at reads
// back, so a name maps to its function through this order. Names, prefix included, are matched as
// whole strings.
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

// All or nothing: a charge bigger than what is left empties the budget, so every later nonzero
// charge fails too; a charge of zero always succeeds.
Result<void> Budget::spend(std::size_t units) {
    if (units > left_) {
        left_ = 0;
        return Error(
            fmt::format("The evaluation exceeds its work limit of {} (bytes of strings written, characters "
                        "case-mapped, steps of float remainders)",
                        limit_));
    }
    left_ -= units;
    return {};
}

// A linear search by exact name, returning -1 when nothing matches, the value Node::function keeps
// for a call that has no built-in.
std::int32_t find_function(std::string_view name) {
    for (std::size_t i = 0; i < std::size(FUNCTIONS); ++i)
        if (FUNCTIONS[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

// The index is used without a bounds check, so it must be one that find_function returned, and
// never -1.
BuiltIn function_at(std::int32_t index) { return FUNCTIONS[static_cast<std::size_t>(index)].function; }

}  // namespace tarnwick::expr
