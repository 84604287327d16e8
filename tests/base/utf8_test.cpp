#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Utf8, DecodeStepsOverEachFormAndEachFault) {
    struct Case {
        std::string bytes;
        char32_t cp;  // when valid
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"A", U'A', 1, true},
        {std::string(1, '\0'), 0, 1, true},
        {"\xc2\x80z", 0x80, 2, true},
        {"\xdf\xbf", 0x7FF, 2, true},
        {"\xe0\xa0\x80", 0x800, 3, true},
        {"\xed\x9f\xbf", 0xD7FF, 3, true},
        {"\xee\x80\x80", 0xE000, 3, true},
        {"\xf0\x90\x80\x80", 0x10000, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        // A lone continuation byte, a lead that is never used, overlong leads: one byte each.
        {"\x80", 0, 1, false},
        {"\xbf\x80", 0, 1, false},
        {"\xc0\xaf", 0, 1, false},
        {"\xc1\xbf", 0, 1, false},
        {"\xf5\x80\x80\x80", 0, 1, false},
        {"\xff", 0, 1, false},
        // The second byte out of its range (overlong, surrogate, above U+10FFFF): the lead alone.
        {"\xe0\x9f\xbf", 0, 1, false},
        {"\xed\xa0\x80", 0, 1, false},
        {"\xf0\x8f\xbf\xbf", 0, 1, false},
        {"\xf4\x90\x80\x80", 0, 1, false},
        // Truncated, by the end or by a byte that is no continuation: what was read so far.
        {"\xe4\xb8", 0, 2, false},
        {"\xe4\xb8"
         "a",
         0, 2, false},
        {"\xf0\x9f\x98", 0, 3, false},
        {"\xf0\x9f\x98"
         "a",
         0, 3, false},
        {"\xc2", 0, 1, false},
        {"\xc2"
         "a",
         0, 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Step step = decode_utf8(c.bytes);
        EXPECT_EQ(step.valid, c.valid) << c.bytes;
        EXPECT_EQ(step.length, c.length) << c.bytes;
        if (c.valid) {
            EXPECT_EQ(step.cp, c.cp) << c.bytes;
        }
        EXPECT_EQ(valid_utf8(c.bytes.substr(0, c.length)), c.valid) << c.bytes;
    }
}

TEST(Utf8, AppendEncodesEachLength) {
    struct Case {
        std::uint32_t cp;
        std::string want;
    };
    const Case cases[] = {
        {0, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFD, "\xef\xbf\xbd"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.want) << c.cp;
        EXPECT_TRUE(valid_utf8(out)) << c.cp;
    }
}

}  // namespace
}  // namespace tarnwick
