// Number layouts built from the shortest round-trip digits of std::to_chars.
#include "json/number.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace tarnwick::json {
namespace {

// Shortest digits d1..dn and the decimal exponent of d1 (value = d1.d2...dn * 10^exp).
struct Digits {
    bool negative = false;
    char digits[24] = {};
    int count = 0;
    int exp = 0;
};

template <class F>
Digits shortest(F v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    ++p;  // 'e'
    int sign = 1;
    if (*p == '-') sign = -1;
    ++p;
    int e = 0;
    for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
    d.exp = sign * e;
    return d;
}

void append_exponent_form(std::string& out, const Digits& d) {
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    out += std::to_string(d.exp);
}

void append_plain(std::string& out, const Digits& d) {
    const int point = d.exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(d.digits, static_cast<std::size_t>(d.count));
    } else if (point >= d.count) {
        out.append(d.digits, static_cast<std::size_t>(d.count));
        out.append(static_cast<std::size_t>(point - d.count), '0');
        out += ".0";
    } else {
        out.append(d.digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(d.digits + point, static_cast<std::size_t>(d.count - point));
    }
}

// The writer switches to an exponent when the decimal point would sit more than max_point digits
// to the right, or min_point or more zeros to the left, of the first digit.
template <class F>
void write_float(std::string& out, F v, int max_point, int min_point) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    Digits d = shortest(v);
    if (d.negative) out += '-';
    const int point = d.exp + 1;
    if (point > min_point && point <= max_point) append_plain(out, d);
    else append_exponent_form(out, d);
}

template <class F>
void debug_float(std::string& out, F v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    Digits d = shortest(v);
    if (d.negative) out += '-';
    const F mag = std::fabs(v);
    if (mag != 0 && (mag < F(1e-4) || mag >= F(1e16))) append_exponent_form(out, d);
    else append_plain(out, d);
}

template <class I>
void write_int(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void write_u64(std::string& out, std::uint64_t v) { write_int(out, v); }
void write_i64(std::string& out, std::int64_t v) { write_int(out, v); }

void write_f64(std::string& out, double v) { write_float(out, v, 16, -5); }
void write_f32(std::string& out, float v) { write_float(out, v, 13, -6); }

void debug_f64(std::string& out, double v) { debug_float(out, v); }
void debug_f32(std::string& out, float v) { debug_float(out, v); }

std::string plain_decimal(double v) {
    std::string out;
    if (!std::isfinite(v)) {
        debug_float(out, v);
        return out;
    }
    Digits d = shortest(v);
    if (d.negative) out += '-';
    append_plain(out, d);
    return out;
}

float narrow_to_f32(double v) {
    // Halfway between FLT_MAX and the next power of two rounds up (to even), so from there on the
    // result is the infinity; below it the conversion is a defined rounding.
    constexpr double overflow_from = 0x1.ffffffp+127;
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v >= overflow_from) return std::numeric_limits<float>::infinity();
    if (v <= -overflow_from) return -std::numeric_limits<float>::infinity();
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

}  // namespace tarnwick::json
