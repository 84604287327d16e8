#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarnwick::log {

TEST(LogLine, LayoutWithAndWithoutColour) {
    setenv("TZ", "UTC", 1);
    tzset();
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714568645123LL));
    EXPECT_EQ(format_line(when, Level::info, "tarnwick::redis", "Initializing Redis...", false),
              "2024-05-01 13:04:05.123  INFO tarnwick::redis: Initializing Redis...\n");
    EXPECT_EQ(format_line(when, Level::error, "tarnwick::mqtt", "x", false),
              "2024-05-01 13:04:05.123 ERROR tarnwick::mqtt: x\n");
    EXPECT_EQ(format_line(when, Level::debug, "t", "x", false).substr(24, 5), "DEBUG");
    std::string coloured = format_line(when, Level::error, "tarnwick::mqtt", "x", true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("ERROR"), std::string::npos);
    EXPECT_TRUE(coloured.ends_with(" x\n"));
}

TEST(LogFilter, Directives) {
    struct Case {
        const char* spec;
        const char* target;
        Level want;
        std::size_t complaints;
    };
    const Case cases[] = {
        {"", "tarnwick::redis", Level::error, 0},
        {"info", "tarnwick::redis", Level::info, 0},
        {"INFO", "tarnwick::redis", Level::info, 0},
        {"warn,tarnwick::redis=trace", "tarnwick::redis", Level::trace, 0},
        {"warn,tarnwick::redis=trace", "tarnwick::mqtt", Level::warn, 0},
        {"tarnwick=debug,tarnwick::http=off", "tarnwick::http", Level::off, 0},
        {"tarnwick=debug,tarnwick::http=off", "tarnwick::alarm", Level::debug, 0},
        {"tarnwick=debug", "tarnwickx::alarm", Level::error, 0},
        {"tarnwick::redis", "tarnwick::redis", Level::trace, 0},
        {"verbose!,info", "tarnwick::redis", Level::info, 1},
        {"tarnwick::redis=loud", "tarnwick::redis", Level::error, 1},
        {" , ,debug", "tarnwick::x", Level::debug, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> complaints;
        Filter f = parse_filter(c.spec, &complaints);
        EXPECT_EQ(f.level_for(c.target), c.want) << c.spec << " / " << c.target;
        EXPECT_EQ(complaints.size(), c.complaints) << c.spec;
    }
}

TEST(LogFilter, BadDirectiveIsReportedWithItsText) {
    std::vector<std::string> complaints;
    parse_filter("info,@@=debug", &complaints);
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_TRUE(complaints[0].starts_with("ignoring `@@=debug`: ")) << complaints[0];
}

}  // namespace tarnwick::log
