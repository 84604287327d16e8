#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick {
namespace {

TEST(Decimal, DigitsUpToTheBound) {
    constexpr std::uint64_t U64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string text;
        std::uint64_t max;
        std::uint64_t value;
        DecimalFault fault;
    };
    const Case cases[] = {
        {"0", 0, 0, DecimalFault::none},
        {"65535", 65535, 65535, DecimalFault::none},
        {"65536", 65535, 0, DecimalFault::too_large},
        {"0000065535", 65535, 65535, DecimalFault::none},  // leading zeros never count
        {"1", 0, 0, DecimalFault::too_large},
        {"", 100, 0, DecimalFault::empty},
        {"+1", 100, 0, DecimalFault::not_a_digit},  // signs are the caller's
        {"-1", 100, 0, DecimalFault::not_a_digit},
        {" 1", 100, 0, DecimalFault::not_a_digit},
        {"1 ", 100, 0, DecimalFault::not_a_digit},
        {"1_000", 10000, 0, DecimalFault::not_a_digit},
        {"\xd9\xa1", 100, 0, DecimalFault::not_a_digit},  // an Arabic-Indic digit
        // The first fault from the left is the one reported.
        {"99999x", 100, 0, DecimalFault::too_large},
        {"1x99999", 100, 0, DecimalFault::not_a_digit},
        // The whole 64-bit range, and no wrap-around past it.
        {"18446744073709551615", U64, U64, DecimalFault::none},
        {"18446744073709551616", U64, 0, DecimalFault::too_large},
        {"99999999999999999999", U64, 0, DecimalFault::too_large},
        {"9223372036854775808", 9223372036854775808ULL, 9223372036854775808ULL, DecimalFault::none},
        {"9223372036854775809", 9223372036854775808ULL, 0, DecimalFault::too_large},
    };
    for (const auto& c : cases) {
        const Decimal d = parse_decimal(c.text, c.max);
        EXPECT_EQ(d.fault, c.fault) << c.text;
        if (c.fault == DecimalFault::none) {
            EXPECT_EQ(d.value, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace tarnwick
