// Proleptic Gregorian calendar arithmetic on day counts relative to 1970-01-01.
#include "cron/calendar.hpp"

namespace tarnwick::cron {
namespace {

// C++ division truncates towards zero, so this takes one off the quotient when there is a
// remainder and the signs differ, rounding towards minus infinity instead: floor_div(-1, 1000) is
// -1 where -1 / 1000 is 0, so a timestamp just before 1970 lands in the earlier second and day.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The result takes the sign of `b`, so floor_mod(-1, 86400) is 86399, the last second of the
// previous day, rather than -1.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

struct Date {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// Days since 1970-01-01 to a date, by 400-year eras counted from 0000-03-01 so that the leap day
// is the last day of each era year. |days| stays below 2^37 for any timestamp, far from overflow.
constexpr Date date_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    // 146097 is the number of days in 400 Gregorian years; `era` is floored so that days before
    // the origin fall into a negative era and `doe` stays non-negative.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    // Months are counted from March, where month lengths repeat in a 153-day pattern over five
    // months. Day of year 306 gives (1532) / 153 = 10, which maps to January, and day = 306 - 1532
    // / 5 + 1 = 1.
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February end an era year that began in March, so they belong to the following
    // calendar year.
    return Date{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool representable(std::int64_t year) { return year >= MIN_CIVIL_YEAR && year <= MAX_CIVIL_YEAR; }

static_assert(date_from_days(0).year == 1970 && date_from_days(0).month == 1 && date_from_days(0).day == 1);
static_assert(date_from_days(-1).year == 1969 && date_from_days(-1).month == 12 && date_from_days(-1).day == 31);
static_assert(date_from_days(11016).month == 2 && date_from_days(11016).day == 29);  // 2000-02-29

}  // namespace

std::optional<CivilTime> civil_time_from_millis(std::int64_t ts_ms, std::int64_t offset_seconds) noexcept {
    const std::int64_t utc_seconds = floor_div(ts_ms, 1000);  // |value| < 2^54
    // The UTC date is checked on its own first, so a timestamp whose UTC date lies outside the
    // years is refused even when the offset would shift its local date back inside.
    if (!representable(date_from_days(floor_div(utc_seconds, 86400)).year)) return std::nullopt;

    const std::int64_t local_seconds = utc_seconds + offset_seconds;
    const std::int64_t days = floor_div(local_seconds, 86400);
    const Date date = date_from_days(days);
    if (!representable(date.year)) return std::nullopt;

    const auto second_of_day = static_cast<std::uint32_t>(floor_mod(local_seconds, 86400));
    CivilTime out;
    out.year = date.year;
    out.month = date.month;
    out.day = date.day;
    // Day 0 gives 4 (Thursday); day -1 gives floor_mod(3, 7) = 3 (Wednesday).
    out.weekday = static_cast<std::uint32_t>(floor_mod(days + 4, 7));  // 1970-01-01 was a Thursday
    out.hour = second_of_day / 3600;
    out.minute = second_of_day / 60 % 60;
    out.second = second_of_day % 60;
    return out;
}

}  // namespace tarnwick::cron
