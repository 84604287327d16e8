/*
 * Tests the logger's parts: format_line lays out one line from a time, level, target and message,
 * parse_filter turns a comma-separated spec into a Filter whose level_for picks the level for a
 * target and collects complaints, and install with LOG_INFO writes whole lines to standard output
 * while several threads log at once.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::log {

TEST(LogLine, LayoutWithAndWithoutColour) {
    // Pins the zone to UTC so that the fixed instant formats to the same text on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714568645123LL));
    EXPECT_EQ(format_line(when, Level::info, "tarnwick::redis", "Initializing Redis...", false),
              "2024-05-01 13:04:05.123  INFO tarnwick::redis: Initializing Redis...\n");
    EXPECT_EQ(format_line(when, Level::error, "tarnwick::mqtt", "x", false),
              "2024-05-01 13:04:05.123 ERROR tarnwick::mqtt: x\n");
    // The timestamp with milliseconds is 23 characters plus a space, so the level field starts at
    // offset 24; DEBUG fills all five places, while INFO gets a leading pad.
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
    // An empty spec falls back to error and a bare level sets the default. A target directive
    // covers that target and its :: children but not a longer name sharing the prefix. A target
    // with no level means trace. A bad directive adds one complaint and the other directives still
    // apply.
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

// Lines longer than a pipe's atomic write, from several threads at once, into a small pipe.
TEST(LogWrite, LongLinesFromSeveralThreadsComeOutWhole) {
    install(parse_filter("info", nullptr), false);
    int fds[2];
    // The write end is shrunk to 4096 bytes, so each 9000-byte line is larger than one atomic pipe
    // write and would interleave if written in pieces.
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    std::string out;
    std::thread reader([&] {
        char buf[1024];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) return;
            out.append(buf, static_cast<std::size_t>(n));
        }
    });
    constexpr int THREADS = 3, LINES = 300;
    constexpr std::size_t LENGTH = 9000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t] {
            std::string message(LENGTH, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i) LOG_INFO("tarnwick::test", "{}", message);
        });
    for (auto& w : writers) w.join();
    ::dup2(saved, 1);
    ::close(saved);
    // Restoring fd 1 and closing fds[1] earlier leave no write end open, so the reader's read
    // returns 0 and the join cannot hang.
    reader.join();
    ::close(fds[0]);

    int whole = 0, broken = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(out.data() + start, end - start);
        auto colon = line.find(": ");
        std::string_view message = colon == std::string_view::npos ? line : line.substr(colon + 2);
        // The message is what follows the first ": "; it is whole only if it has all 9000
        // characters and every one is the writer's letter.
        bool ok = message.size() == LENGTH && message.find_first_not_of(message.front()) == std::string_view::npos;
        (ok ? whole : broken) += 1;
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(whole, THREADS * LINES);
}

}  // namespace tarnwick::log
