// Bounded decimal digits.
#include "base/decimal.hpp"

#include "base/ascii.hpp"

namespace tarnwick {

Decimal parse_decimal(std::string_view digits, std::uint64_t max) {
    if (digits.empty()) return {0, DecimalFault::empty};
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return {0, DecimalFault::not_a_digit};
        const auto d = static_cast<std::uint64_t>(c - '0');
        // value * 10 + d > max, asked without leaving the 64-bit range.
        if (d > max || value > (max - d) / 10) return {0, DecimalFault::too_large};
        value = value * 10 + d;
    }
    return {value, DecimalFault::none};
}

}  // namespace tarnwick
