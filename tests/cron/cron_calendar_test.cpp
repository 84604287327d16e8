/*
 * Checks civil_time_from_millis, which splits a millisecond timestamp plus an offset in seconds
 * into year, month, day, weekday and time of day, and gives no value once the result leaves its
 * supported years. One test walks a wide span of seconds at several offsets and compares each
 * field with gmtime_r; the other pins the first and last representable milliseconds and shows that
 * a one-hour offset or the int64 extremes push a timestamp out of range.
 */
#include "cron/calendar.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

namespace tarnwick::cron {
namespace {

// The C library's UTC breakdown is the oracle; the offset is applied to the seconds beforehand.
TEST(CivilTime, AgreesWithTheCLibraryAcrossCenturies) {
    const std::int64_t step_seconds = 7'654'321;  // about 88 days, walks through every month and weekday
    int compared = 0;
    // Offsets of plus and minus 23 hours shift the seconds across day boundaries in both
    // directions, so day, month and weekday changes are compared as well as the hour.
    for (std::int64_t offset_hours : {0, 8, -23, 23}) {
        for (std::int64_t s = -62'167'219'200LL * 2; s < 253'402'300'800LL; s += step_seconds) {  // years -2000..9999
            // The wanted fields come from the whole seconds s only, so adding 999 ms must change
            // nothing; for s = -1 the timestamp is -1, which must still read as 23:59:59 of the
            // day before, so milliseconds have to be floored, not truncated toward zero.
            for (std::int64_t ms : {std::int64_t{0}, std::int64_t{999}}) {
                const std::int64_t ts = s * 1000 + ms;
                const auto got = civil_time_from_millis(ts, offset_hours * 3600);
                ASSERT_TRUE(got.has_value()) << ts;
                const time_t local = static_cast<time_t>(s + offset_hours * 3600);
                std::tm want{};
                // A null result from gmtime_r fails the test instead of silently skipping that
                // case.
                ASSERT_NE(gmtime_r(&local, &want), nullptr);
                ASSERT_EQ(got->year, std::int64_t{want.tm_year} + 1900) << ts;
                ASSERT_EQ(got->month, static_cast<std::uint32_t>(want.tm_mon + 1)) << ts;
                ASSERT_EQ(got->day, static_cast<std::uint32_t>(want.tm_mday)) << ts;
                ASSERT_EQ(got->weekday, static_cast<std::uint32_t>(want.tm_wday)) << ts;
                ASSERT_EQ(got->hour, static_cast<std::uint32_t>(want.tm_hour)) << ts;
                ASSERT_EQ(got->minute, static_cast<std::uint32_t>(want.tm_min)) << ts;
                ASSERT_EQ(got->second, static_cast<std::uint32_t>(want.tm_sec)) << ts;
                ++compared;
            }
        }
    }
    // Stops the test from passing vacuously if the bounds or step are edited so the loops barely
    // run.
    EXPECT_GT(compared, 100'000);
}

TEST(CivilTime, EdgesOfTheRepresentableYears) {
    struct Case {
        std::int64_t ts;
        std::int64_t offset_seconds;
        bool representable;
        std::int64_t year;
    };
    // -8334632851200000 is the first millisecond of year -262144 and 8210298412799999 the last of
    // year 262143, so one millisecond further out, or a one-hour offset in the outward direction,
    // must give no value.
    const Case cases[] = {
        {-1, 0, true, 1969},
        {-8334632851200000, 0, true, -262144},
        {-8334632851200001, 0, false, 0},
        {8210298412799999, 0, true, 262143},
        {8210298412800000, 0, false, 0},
        {8210298412799999, 3600, false, 0},
        {-8334632851200000, -3600, false, 0},
        {INT64_MIN, 0, false, 0},
        {INT64_MAX, 0, false, 0},
    };
    for (const Case& c : cases) {
        const auto got = civil_time_from_millis(c.ts, c.offset_seconds);
        ASSERT_EQ(got.has_value(), c.representable) << c.ts;
        if (got) {
            EXPECT_EQ(got->year, c.year) << c.ts;
        }
    }
}

}  // namespace
}  // namespace tarnwick::cron
