/*
 * Checks that timestamp_millis_matches_cron and a TimeWindow compiled from the same text agree on
 * whether a millisecond timestamp, read at an hour offset, falls inside a window. Three
 * blank-separated parts give a time-of-day range, weekday digits and a date range, each bounded by
 * ~ with * for an open end; other part counts are read as cron schedules separated by semicolons,
 * matching when any valid one does. The empty text matches everything, even at an invalid offset.
 * A last test counts the debug lines the calls log.
 */
#include "cron/time_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "support/wall_clock.hpp"

namespace tarnwick::cron {
namespace {

using test::wall_ms;

struct Case {
    const char* window;
    std::int64_t ts;
    bool want;
};

// Each case goes through both the one-shot call and a compiled window at the same offset, so the
// two entry points cannot drift apart; the default offset of 8 hours is the one the cases'
// comments assume.
template <std::size_t N>
void check_all(const Case (&cases)[N], std::int32_t offset_hours = 8) {
    for (const Case& c : cases) {
        EXPECT_EQ(timestamp_millis_matches_cron(c.ts, offset_hours, c.window), c.want)
            << "window \"" << c.window << "\" ts " << c.ts << " offset " << offset_hours;
        EXPECT_EQ(TimeWindow::compile(c.window).matches(c.ts, offset_hours), c.want) << c.window;
    }
}

// 2025-01-06 is a Monday, 2025-01-11 a Saturday, 2024-01-01 a Monday, 2025-01-01 a Wednesday.
TEST(TimeWindow, ThreePartForm) {
    // In the time part colons are dropped and the digits read as one HHMMSS number, so 08:00 is
    // 800, that is 00:08:00, and a bound may go up to 4294967295 but not one more. A single + may
    // precede the first digit. Bounds are whole seconds, both included, so 18:00:00.999 still
    // matches, and a low bound above the high one matches nothing. In the weekday part each digit
    // counts wherever it stands, 0 for Sunday to 6 for Saturday: 1-5 means only Monday and Friday,
    // mon3 means Wednesday, and 7 matches no day.
    const Case cases[] = {
        // at offset 8: 00:00:00 to 10:00:00 UTC, Monday to Friday local, both ends included
        {"08:00:00~18:00:00 12345 *", wall_ms(2025, 1, 6, 0, 0, 0, 0, 0), true},
        {"08:00:00~18:00:00 12345 *", wall_ms(2025, 1, 6, 10, 0, 0, 999, 0), true},
        {"08:00:00~18:00:00 12345 *", wall_ms(2025, 1, 6, 10, 0, 1, 0, 0), false},
        {"08:00:00~18:00:00 12345 *", wall_ms(2025, 1, 5, 23, 59, 59, 999, 0), false},
        {"08:00:00~18:00:00 12345 *", wall_ms(2025, 1, 11, 9, 0, 0), false},
        {"08:00:00~18:00:00 12345 *", wall_ms(2025, 1, 10, 18, 0, 0), true},
        // no wrap past midnight
        {"22:00:00~06:00:00 * *", wall_ms(2025, 1, 6, 23, 0, 0), false},
        {"22:00:00~06:00:00 * *", wall_ms(2025, 1, 6, 3, 0, 0), false},
        {"22:00:00~06:00:00 * *", wall_ms(2025, 1, 6, 22, 0, 0), false},
        // bounds read as written: 08:00 is 00:08:00
        {"08:00~18:00 * *", wall_ms(2025, 1, 6, 0, 8, 0), true},
        {"08:00~18:00 * *", wall_ms(2025, 1, 6, 0, 18, 0, 999), true},
        {"08:00~18:00 * *", wall_ms(2025, 1, 6, 0, 18, 1), false},
        {"08:00~18:00 * *", wall_ms(2025, 1, 6, 8, 0, 0), false},
        {"+08:00:00~+18:00:00 * *", wall_ms(2025, 1, 6, 9, 0, 0), true},
        // weekend mornings
        {"*~12:00:00 06 *", wall_ms(2025, 1, 11, 12, 0, 0), true},
        {"*~12:00:00 06 *", wall_ms(2025, 1, 11, 12, 0, 1), false},
        {"*~12:00:00 06 *", wall_ms(2025, 1, 12, 0, 0, 0), true},
        {"*~12:00:00 06 *", wall_ms(2025, 1, 6, 10, 0, 0), false},
        // dates of 2025 local time
        {"* * 2025-01-01~2025-12-31", wall_ms(2025, 1, 1, 0, 0, 0), true},
        {"* * 2025-01-01~2025-12-31", wall_ms(2025, 12, 31, 23, 59, 59, 999), true},
        {"* * 2025-01-01~2025-12-31", wall_ms(2024, 12, 31, 23, 59, 59, 999), false},
        {"* * 2025-01-01~2025-12-31", wall_ms(2026, 1, 1, 0, 0, 0), false},
        {"* * *~2024-12-31", wall_ms(2024, 12, 31, 23, 0, 0), true},
        {"* * 20250101~*", wall_ms(2025, 1, 1, 0, 0, 0), true},
        // malformed parts never match
        {"08:00:00 * *", wall_ms(2025, 1, 6, 8, 0, 0), false},
        {"a~b~c * *", wall_ms(2025, 1, 6, 8, 0, 0), false},
        {"08:00:00~ * *", wall_ms(2025, 1, 6, 8, 0, 0), false},
        {"~08:00:00 * *", wall_ms(2025, 1, 6, 7, 0, 0), false},
        {"*~* * *", wall_ms(2025, 1, 6, 7, 0, 0), true},
        {"1~2~3 * *", wall_ms(2025, 1, 6, 0, 0, 1), false},
        {"08:00:00~4294967296 * *", wall_ms(2025, 1, 6, 9, 0, 0), false},
        {"08:00:00~4294967295 * *", wall_ms(2025, 1, 6, 9, 0, 0), true},
        // one "+" before the first digit, separators anywhere
        {"08:00:00~:+18:00:00 * *", wall_ms(2025, 1, 6, 9, 0, 0), true},
        {"08:00:00~++18:00:00 * *", wall_ms(2025, 1, 6, 9, 0, 0), false},
        {"08:00:00~18:+00:00 * *", wall_ms(2025, 1, 6, 9, 0, 0), false},
        {"08:00:00~+ * *", wall_ms(2025, 1, 6, 9, 0, 0), false},
        {"08:00:00~1 8:00:00 * *", wall_ms(2025, 1, 6, 9, 0, 0), false},  // four parts: cron form
        {"8-00~9 * *", wall_ms(2025, 1, 6, 0, 0, 8), false},
        {"* * 2025/01/01~*", wall_ms(2025, 1, 6, 0, 0, 0), false},
        // weekday digits anywhere in the part
        {"* 7 *", wall_ms(2025, 1, 11, 9, 0, 0), false},
        {"* 7 *", wall_ms(2025, 1, 12, 9, 0, 0), false},
        {"* 0123456 *", wall_ms(2025, 1, 8, 9, 0, 0), true},
        {"* 1-5 *", wall_ms(2025, 1, 6, 9, 0, 0), true},   // Monday
        {"* 1-5 *", wall_ms(2025, 1, 10, 9, 0, 0), true},  // Friday
        {"* 1-5 *", wall_ms(2025, 1, 8, 9, 0, 0), false},  // Wednesday
        {"* mon3 *", wall_ms(2025, 1, 8, 9, 0, 0), true},
        // two or four parts are read as schedules, which these are not
        {"* *", wall_ms(2025, 1, 6, 9, 0, 0), false},
        {"* * * *", wall_ms(2025, 1, 6, 9, 0, 0), false},
    };
    // Date bounds take 2025-01-01 or 20250101 but not 2025/01/01 and are compared with the local
    // date, so a range spans whole days. A part with no ~, more than one, or an empty side fails
    // the whole window, while * on either side leaves it open. Texts with two or four parts go to
    // the cron form and fail there.
    check_all(cases);
}

TEST(TimeWindow, CronForm) {
    // A schedule matches a whole second: 0 0 8 covers 08:00:00.000 through 08:00:00.999. Malformed
    // or empty pieces between semicolons are skipped, so bad;* * * * * * behaves like its second
    // piece and bad;also bad matches nothing. Day of month and day of week must both hold: 1
    // January 2024 is a Monday (2) and matches, 1 January 2025 is a Wednesday and does not.
    // Schedules cover only 1970 through 2100, so even every-second fails outside them.
    const Case cases[] = {
        {"0 0 8 * * *", wall_ms(2025, 1, 6, 8, 0, 0), true},
        {"0 0 8 * * *", wall_ms(2025, 1, 6, 8, 0, 0, 999), true},
        {"0 0 8 * * *", wall_ms(2025, 1, 6, 8, 0, 1), false},
        {"0 0 8 * * *", wall_ms(2025, 1, 6, 7, 59, 59, 999), false},
        {"* * 8 * * *", wall_ms(2025, 1, 6, 8, 59, 59), true},
        {"* * 8-17 * * MON-FRI", wall_ms(2025, 1, 6, 8, 0, 0), true},
        {"* * 8-17 * * MON-FRI", wall_ms(2025, 1, 10, 17, 59, 59, 999), true},
        {"* * 8-17 * * MON-FRI", wall_ms(2025, 1, 10, 18, 0, 0), false},
        {"* * 8-17 * * MON-FRI", wall_ms(2025, 1, 11, 10, 0, 0), false},
        {"* * 8-17 * * MON-FRI", wall_ms(2025, 1, 6, 7, 59, 59), false},
        {"* * 8 * * *; * * 20 * * *", wall_ms(2025, 1, 6, 8, 30, 0), true},
        {"* * 8 * * *; * * 20 * * *", wall_ms(2025, 1, 6, 20, 59, 59), true},
        {"* * 8 * * *; * * 20 * * *", wall_ms(2025, 1, 6, 21, 0, 0), false},
        {"* * 8 * * *; * * 20 * * *", wall_ms(2025, 1, 6, 12, 0, 0), false},
        {"* * 8 * * *;* * 20 * * *;", wall_ms(2025, 1, 6, 20, 0, 0), true},
        {"bad;* * * * * *", wall_ms(1970, 1, 1, 0, 0, 0), true},
        {"bad;* * * * * *", wall_ms(2100, 12, 31, 23, 59, 59, 999), true},
        {"bad;* * * * * *", wall_ms(1969, 12, 31, 23, 59, 59, 999), false},
        {"bad;* * * * * *", wall_ms(2101, 1, 1, 0, 0, 0), false},
        {"bad;also bad", wall_ms(2025, 1, 6, 0, 0, 0), false},
        // day of month and day of week must both hold
        {"* * * 1 * 2", wall_ms(2024, 1, 1, 9, 0, 0), true},
        {"* * * 1 * 2", wall_ms(2025, 1, 1, 9, 0, 0), false},
        {"* * * 1 * 2", wall_ms(2024, 1, 8, 9, 0, 0), false},
        {"*/15 * * * * *", wall_ms(2025, 1, 6, 9, 0, 0), true},
        {"*/15 * * * * *", wall_ms(2025, 1, 6, 9, 0, 15), true},
        {"*/15 * * * * *", wall_ms(2025, 1, 6, 9, 0, 45), true},
        {"*/15 * * * * *", wall_ms(2025, 1, 6, 9, 0, 14), false},
        {"5/20 * * * * *", wall_ms(2025, 1, 6, 9, 0, 5), true},
        {"5/20 * * * * *", wall_ms(2025, 1, 6, 9, 0, 25), true},
        {"5/20 * * * * *", wall_ms(2025, 1, 6, 9, 0, 45), true},
        {"5/20 * * * * *", wall_ms(2025, 1, 6, 9, 0, 0), false},
        {"5/20 * * * * *", wall_ms(2025, 1, 6, 9, 0, 15), false},
        {"0 0 0 * * 0", wall_ms(2025, 1, 5, 0, 0, 0), false},
        {"* * 24 * * *", wall_ms(2025, 1, 6, 0, 0, 0), false},
        {"* * * * * * 2101", wall_ms(2101, 6, 1, 0, 0, 0), false},
        {"* * * * * * 2100", wall_ms(2100, 12, 31, 23, 59, 59), true},
        {"* * * * * * 2025", wall_ms(2026, 1, 1, 0, 0, 0), false},
        {"@daily", wall_ms(2025, 1, 6, 0, 0, 0, 500), true},
        {"@daily", wall_ms(2025, 1, 6, 0, 0, 1), false},
        {" @weekly ", wall_ms(2025, 1, 5, 0, 0, 0), true},  // a Sunday
        {"@weekly", wall_ms(2025, 1, 6, 0, 0, 0), false},
        {"@hourly", wall_ms(2025, 1, 6, 13, 0, 0), true},
        {"@monthly", wall_ms(2025, 2, 1, 0, 0, 0), true},
        {"@yearly", wall_ms(2025, 1, 1, 0, 0, 0), true},
        {"@yearly", wall_ms(2025, 2, 1, 0, 0, 0), false},
        {"@daily * * * * *", wall_ms(2025, 1, 6, 0, 0, 0), false},
        {"0 30 9 ? jan-MAR,dec ? 2025", wall_ms(2025, 3, 31, 9, 30, 0), true},
        {"0 30 9 ? jan-MAR,dec ? 2025", wall_ms(2025, 4, 1, 9, 30, 0), false},
        // the blanks between cron fields are ASCII only
        {"0\t0\r\n8 * * *", wall_ms(2025, 1, 6, 8, 0, 0), true},
        {"0 0 8 * * *\v", wall_ms(2025, 1, 6, 8, 0, 0), false},
    };
    // Tab, carriage return and newline separate cron fields, but a trailing vertical tab makes the
    // schedule invalid, as in the parse_schedule rejections.
    check_all(cases);
}

// Only the empty text lifts every restriction; blanks alone leave zero parts and match nothing.
// The three-part form splits on the multi-byte white-space sequences here as it does on ASCII
// blanks, but the cron form splits only on ASCII blanks, so the same sequences leave one invalid
// piece; a truncated or overlong sequence splits nothing.
TEST(TimeWindow, WhiteSpaceAndEmptyTexts) {
    const std::int64_t monday_nine = wall_ms(2025, 1, 6, 9, 0, 0);
    const Case cases[] = {
        {"", monday_nine, true},
        {"   ", monday_nine, false},
        {"\xE3\x80\x80", monday_nine, false},
        {"08:00:00~18:00:00\xE3\x80\x80"
         "12345\xE3\x80\x80*",
         monday_nine, true},
        {"\xE3\x80\x80 08:00:00~18:00:00 \xC2\xA0\t12345\xE2\x80\xA8*\xE3\x80\x80", monday_nine, true},
        {"08:00:00~18:00:00\xE3\x80\x80"
         "12345\xE3\x80\x80*",
         wall_ms(2025, 1, 11, 9, 0, 0), false},
        // six parts after the Unicode split, but one cron piece whose separators are not blanks
        {"0\xE3\x80\x80"
         "0\xE3\x80\x80"
         "9\xE3\x80\x80*\xE3\x80\x80*\xE3\x80\x80*",
         monday_nine, false},
        // a broken byte is not white space
        {"*\xE3\x80 * *", monday_nine, false},
        {"*\xC0\xA0*\xC0\xA0*", monday_nine, false},  // an overlong blank is no blank
    };
    check_all(cases);
}

// Offsets must lie within -23 to 23 hours: 24, -24 and the int32 extremes make any non-empty
// window fail, while the empty text still matches. At 23, UTC midnight of Monday 6 January reads
// as 23:00 that Monday; at -23 it reads as 01:00 on Sunday 5 January, which the cron cases write
// as weekday 1 and the three-part cases as weekday 0.
TEST(TimeWindow, HourOffsets) {
    struct OffsetCase {
        const char* window;
        std::int32_t offset;
        std::int64_t ts;
        bool want;
    };
    const std::int64_t utc_midnight = wall_ms(2025, 1, 6, 0, 0, 0, 0, 0);
    const OffsetCase cases[] = {
        {"", 99, utc_midnight, true},
        {"", 24, utc_midnight, true},
        {"", INT32_MIN, utc_midnight, true},
        {"* * *", 23, utc_midnight, true},
        {"* * *", -23, utc_midnight, true},
        {"* * *", 24, utc_midnight, false},
        {"* * *", -24, utc_midnight, false},
        {"* * *", INT32_MIN, utc_midnight, false},
        {"* * *", INT32_MAX, utc_midnight, false},
        {"* * * * * *", 24, utc_midnight, false},
        {"0 0 23 6 1 2 2025", 23, utc_midnight, true},
        {"0 0 1 5 1 1 2025", -23, utc_midnight, true},  // Sunday 01:00 the day before
        {"23:00:00~23:00:00 1 2025-01-06~2025-01-06", 23, utc_midnight, true},
        {"01:00:00~01:00:00 0 20250105~20250105", -23, utc_midnight, true},
        {"@daily", 0, utc_midnight, true},
        {"@daily", 8, utc_midnight, false},
        {"@daily", -16, wall_ms(2025, 1, 6, 16, 0, 0, 0, 0), true},
    };
    for (const OffsetCase& c : cases)
        EXPECT_EQ(timestamp_millis_matches_cron(c.ts, c.offset, c.window), c.want)
            << "window \"" << c.window << "\" offset " << c.offset;
}

// The three-part form spans the whole calendar, years -262144 to 262143, while the cron form
// starts in 1970. Negative timestamps floor to the earlier second: -1 and -1000 are both 23:59:59
// on 31 December 1969, and -1001 is 23:59:58. Timestamps with no calendar value, such as the int64
// extremes, fail any non-empty window. Leap days follow the Gregorian rules: 2000 has 29 February
// and 2100 does not.
TEST(TimeWindow, TimestampsAcrossTheWholeRange) {
    // First and last representable millisecond of the calendar, and one step beyond each.
    const std::int64_t first = -8334632851200000;
    const std::int64_t last = 8210298412799999;
    struct Range {
        const char* window;
        std::int32_t offset;
        std::int64_t ts;
        bool want;
    };
    const Range cases[] = {
        {"* * *", 0, -1, true},
        {"23:59:59~23:59:59 3 1969-12-31~1969-12-31", 0, -1, true},  // a Wednesday
        {"23:59:59~23:59:59 3 1969-12-31~1969-12-31", 0, -1000, true},
        {"23:59:59~23:59:59 3 1969-12-31~1969-12-31", 0, -1001, false},
        {"00:00:00~00:00:00 4 19700101~19700101", 0, 0, true},
        {"* * 1969-12-31~1969-12-31", 8, -8 * 3600 * 1000 - 1, true},
        {"* * * * * *", 0, -1, false},  // schedules start in 1970
        {"* * *", 0, first, true},
        {"* * *", 0, first - 1, false},
        {"* * *", 0, last, true},
        {"* * *", 0, last + 1, false},
        {"* * *", 8, last, false},  // shifted past the last representable year
        {"* * *", 0, INT64_MIN, false},
        {"* * *", 0, INT64_MAX, false},
        {"", 0, INT64_MIN, true},
        {"* * 0~*", 0, first, false},  // negative dates stay below every bound
        {"* * *", 0, wall_ms(2101, 3, 1, 0, 0, 0), true},
        {"* * 21010301~21010301", 0, wall_ms(2101, 3, 1, 0, 0, 0, 0, 0), true},
        {"* * 20000229~20000229", 0, wall_ms(2000, 2, 29, 12, 0, 0, 0, 0), true},
        {"* * 21000228~21000228", 0, wall_ms(2100, 3, 1, 0, 0, 0, 0, 0) - 1, true},  // 2100 has no 29 February
    };
    for (const Range& c : cases)
        EXPECT_EQ(timestamp_millis_matches_cron(c.ts, c.offset, c.window), c.want)
            << "window \"" << c.window << "\" ts " << c.ts << " offset " << c.offset;
}

// text() gives back the exact source string, and the compiled window still matches 08:00 local on
// that Monday at offset 8.
TEST(TimeWindow, CompiledWindowKeepsItsText) {
    const std::string text = "* * 8 * * *";
    TimeWindow w = TimeWindow::compile(text);
    EXPECT_EQ(w.text(), text);
    EXPECT_TRUE(w.matches(wall_ms(2025, 1, 6, 8, 0, 0), 8));
}

}  // namespace
}  // namespace tarnwick::cron

#include "base/log.hpp"

namespace tarnwick::cron {
namespace {

// With the filter at debug level, the one-shot call logs its timestamp, offset and text even for
// an invalid offset and an empty text, and matches on a compiled window logs under the same
// function name with its original text.
TEST(TimeWindowLog, OneDebugLinePerTest) {
    log::Filter filter;
    filter.base = log::Level::debug;
    ASSERT_TRUE(log::install(filter, false));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(timestamp_millis_matches_cron(-5, 99, ""));
    EXPECT_FALSE(TimeWindow::compile("0 0 0 * * 0").matches(1700000000000, 8));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DEBUG tarnwick::cron: timestamp_millis_matches_cron, ts: -5, offset_hours: 99, cron: \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("DEBUG tarnwick::cron: timestamp_millis_matches_cron, ts: 1700000000000, offset_hours: 8, "
                       "cron: 0 0 0 * * 0\n"),
              std::string::npos)
        << out;
    // Exactly two lines: compile writes none, and each of the two match calls writes one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace
}  // namespace tarnwick::cron
