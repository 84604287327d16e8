// Texts of numbers: the JSON writer's layout, the debug layout of log lines, the plain decimal of
// error descriptions, and the one defined way to narrow a 64-bit float to 32 bits.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::json {

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);

// Shortest text that reads back to the same value in the given width; whole values keep ".0"; an
// exponent (1e20, 1.5e-7) only at large and small magnitudes; not finite: null.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);

// Debug layout: shortest digits, ".0" on whole values, exponent below 1e-4 and from 1e16 on; NaN,
// inf, -inf.
void debug_f64(std::string& out, double v);
void debug_f32(std::string& out, float v);

// Plain decimal without exponent and with at least one digit after the point: 1e3 gives "1000.0".
std::string plain_decimal(double v);

// Round to the nearest 32-bit float; beyond the 32-bit range gives the infinity of that sign, NaN
// stays NaN. (A bare cast is undefined for values beyond the range.)
float narrow_to_f32(double v);

}  // namespace tarnwick::json
