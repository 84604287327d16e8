#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Ascii, DigitsAndHexValues) {
    struct Case {
        char32_t c;
        bool digit;
        int hex;
    };
    const Case cases[] = {
        {'0', true, 0},
        {'9', true, 9},
        {'a', false, 10},
        {'f', false, 15},
        {'A', false, 10},
        {'F', false, 15},
        {'g', false, -1},
        {'G', false, -1},
        {'/', false, -1},
        {':', false, -1},
        {'@', false, -1},
        {'`', false, -1},
        {' ', false, -1},
        {0, false, -1},
        // Full-width digits and letters are not ASCII and never count.
        {U'\uFF10', false, -1},
        {U'\uFF21', false, -1},
        // A byte above 0x7f read as a signed char arrives as a huge code point.
        {static_cast<char32_t>(static_cast<char>('\xb0')), false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_digit(c.c), c.digit) << static_cast<unsigned>(c.c);
        EXPECT_EQ(hex_value(c.c), c.hex) << static_cast<unsigned>(c.c);
    }
}

}  // namespace
}  // namespace tarnwick
