// Local calendar time of a millisecond timestamp at a whole-hour offset, computed without the C
// library's time-zone machinery so that every signed 64-bit timestamp has a defined answer.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick::cron {

struct CivilTime {
    std::int64_t year = 1970;
    std::uint32_t month = 1;    // 1..12
    std::uint32_t day = 1;      // 1..31
    std::uint32_t weekday = 4;  // Sunday 0 .. Saturday 6
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
};

// Years a calendar date may carry; timestamps whose date falls outside have no local time.
inline constexpr std::int64_t MIN_CIVIL_YEAR = -262144;
inline constexpr std::int64_t MAX_CIVIL_YEAR = 262143;

// Whole seconds of `ts_ms` (rounded towards minus infinity) shifted by `offset_seconds`, as a
// proleptic Gregorian date and time of day. Nothing when the UTC or the shifted date lies outside
// the representable years. Callers validate the offset; any |offset_seconds| < 2^40 is safe here.
std::optional<CivilTime> civil_time_from_millis(std::int64_t ts_ms, std::int64_t offset_seconds) noexcept;

}  // namespace tarnwick::cron
