#include "base/debug_text.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(DebugQuoted, EscapesAndReplacement) {
    struct Case {
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"/tarnvale/redirect", "\"/tarnvale/redirect\""},
        {"{\"type\":\"position\"}", "\"{\\\"type\\\":\\\"position\\\"}\""},
        {"a\\b\n\r\t", "\"a\\\\b\\n\\r\\t\""},
        {std::string("\0\x1b\x7f", 3), "\"\\0\\u{1b}\\u{7f}\""},
        {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
        {"a\xffz", "\"a\xef\xbf\xbdz\""},
        // A truncated sequence is one replacement; the byte that broke it starts anew.
        {"\xe4\xb8"
         "a",
         "\"\xef\xbf\xbd"
         "a\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate: each byte
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace tarnwick
