// Bounded reading of unsigned decimal digits, the core of every integer the service reads from
// text (configuration, query parameters, listen addresses, time windows). Signs, separators and
// the error texts differ between those readers and stay with them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick {

enum class DecimalFault : std::uint8_t { none, empty, not_a_digit, too_large };

struct Decimal {
    std::uint64_t value = 0;  // meaningful when fault is none
    DecimalFault fault = DecimalFault::none;
};

// Digits only (no sign, no blanks; leading zeros are fine), at most `max`. Read left to right, the
// first fault met is the one reported: "12x9999999999" is not_a_digit even where it is also too large.
Decimal parse_decimal(std::string_view digits, std::uint64_t max);

}  // namespace tarnwick
