#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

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
