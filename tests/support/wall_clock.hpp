// Expected instants of the time-window tests, worked out through the C library as an oracle
// independent of the code under test.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarnwick::test {

// Milliseconds since the epoch of a wall-clock time at `offset_hours` east of UTC.
inline std::int64_t wall_ms(int year, int month, int day, int hour, int minute, int second = 0, int millis = 0,
                            int offset_hours = 8) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::int64_t utc_seconds = static_cast<std::int64_t>(timegm(&tm)) - std::int64_t{offset_hours} * 3600;
    return utc_seconds * 1000 + millis;
}

}  // namespace tarnwick::test
