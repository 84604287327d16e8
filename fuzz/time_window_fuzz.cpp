// libFuzzer target of the time-window text of alarm rules: any text is compiled and tested against
// timestamps across the calendar (the epoch, leap days, the ends of the supported years and of the
// 64-bit range, and some picked by the input) at several offsets. Testing at an offset must agree
// with testing the shifted timestamp at offset zero, and the local times behind the answers must be
// real calendar times whose time of day and weekday follow from the timestamp.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "cron/calendar.hpp"
#include "cron/time_window.hpp"
#include "property.hpp"

namespace {

using namespace tarnwick::cron;
using tarnwick::fuzz::require;

constexpr std::int64_t MS_PER_HOUR = 3'600'000;
constexpr std::int64_t MS_PER_DAY = 24 * MS_PER_HOUR;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void check_civil_time(std::int64_t ts) {
    const auto t = civil_time_from_millis(ts, 0);
    if (!t) return;
    static constexpr std::uint32_t days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    require(t->month >= 1 && t->month <= 12, "a month is 1 to 12");
    require(t->day >= 1 && t->day <= days_in_month[t->month - 1] + (t->month == 2 && leap(t->year) ? 1 : 0),
            "a day lies in its month");
    const std::int64_t day = floor_div(ts, MS_PER_DAY);
    const std::int64_t second_of_day = floor_div(ts - day * MS_PER_DAY, 1000);
    require(t->hour * 3600 + t->minute * 60 + t->second == second_of_day && t->minute < 60 && t->second < 60,
            "the time of day follows from the timestamp");
    require(t->weekday == static_cast<std::uint32_t>(((day + 4) % 7 + 7) % 7), "the weekday follows from the day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TimeWindow window = TimeWindow::compile(text);
    require(window.text() == text, "a window keeps its text");

    std::uint64_t picked = 14695981039346656037ULL;  // FNV-1a of the input: timestamps of its own
    for (std::size_t i = 0; i < size; ++i) picked = (picked ^ data[i]) * 1099511628211ULL;
    const std::int64_t timestamps[] = {
        0,
        -1,
        1'709'164'800'000,      // 2024-02-29T00:00:00Z
        1'736'150'399'999,      // 2025-01-06T07:59:59.999Z
        4'133'980'799'999,      // 2100-12-31T23:59:59.999Z
        4'133'980'800'000,      // 2101-01-01: beyond the cron years
        -62'135'596'800'000,    // 0001-01-01
        8'210'298'412'799'999,  // the last millisecond of the last supported year
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        static_cast<std::int64_t>(picked % 8'000'000'000'000ULL) - 1'000'000'000'000,  // 1938..2223
        static_cast<std::int64_t>(picked),
    };
    const std::int32_t offsets[] = {0, 8, -5, 23, -23, 24, std::numeric_limits<std::int32_t>::min()};
    for (const std::int64_t ts : timestamps) {
        check_civil_time(ts);
        for (const std::int32_t offset : offsets) {
            const bool inside = window.matches(ts, offset);
            if (offset < -23 || offset > 23) {
                require(!inside || text.empty(), "offsets beyond a day never match");
                continue;
            }
            // Away from the ends of the supported years, an offset is the same as a shifted timestamp.
            if (ts > -8'000'000'000'000'000 && ts < 8'000'000'000'000'000)
                require(inside == window.matches(ts + offset * MS_PER_HOUR, 0), "an offset shifts the timestamp");
        }
    }
    return 0;
}
