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

// The word-at-a-time ASCII run must not hide a fault at any place of a long text.
TEST(Utf8, ValidationFindsAFaultAtEveryOffset) {
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        EXPECT_TRUE(valid_utf8(text));
        text[at] = '\xff';
        EXPECT_FALSE(valid_utf8(text)) << at;
        text.replace(at, 1, "\xe4\xb8\xad");
        EXPECT_TRUE(valid_utf8(text)) << at;
        text.erase(at + 2, 1);  // cut short
        EXPECT_FALSE(valid_utf8(text)) << at;
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeTableAndNeverABrokenSequence) {
    struct Case {
        std::string bytes;
        std::size_t want;
    };
    const Case cases[] = {
        {" x", 1},           {"\t", 1},   {"\r", 1}, {"\x0b", 1},     {"\x0c", 1},
        {"\x08", 0},         {"\x0e", 0}, {"x", 0},  {"\xc2\x85", 2},  // U+0085
        {"\xc2\xa0", 2},                                               // NO-BREAK SPACE
        {"\xe1\x9a\x80", 3},                                           // OGHAM SPACE MARK
        {"\xe2\x80\x80", 3},                                           // U+2000
        {"\xe2\x80\x8a", 3},                                           // U+200A
        {"\xe2\x80\x8b", 0},                                           // ZERO WIDTH SPACE is not white space
        {"\xe2\x80\xa8", 3},                                           // LINE SEPARATOR
        {"\xe2\x80\xa9", 3},                                           // PARAGRAPH SEPARATOR
        {"\xe2\x80\xaf", 3},                                           // NARROW NO-BREAK SPACE
        {"\xe2\x81\x9f", 3},                                           // MEDIUM MATHEMATICAL SPACE
        {"\xe3\x80\x80", 3},                                           // IDEOGRAPHIC SPACE
        {"\xef\xbb\xbf", 0},                                           // BYTE ORDER MARK
        {"\xc0\xa0", 0},                                               // overlong SPACE
        {"\xe0\x80\xa0", 0},                                           // overlong SPACE
        {"\xe3\x80", 0},                                               // cut short
        {"\x85", 0},                                                   // a lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(white_space_at("x" + c.bytes, 1), c.want) << c.bytes;
    EXPECT_TRUE(is_white_space(0x3000));
    EXPECT_FALSE(is_white_space(0x180E));  // MONGOLIAN VOWEL SEPARATOR, no longer white space
}

}  // namespace
}  // namespace tarnwick
