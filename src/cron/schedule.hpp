// One cron schedule with seconds first and an optional year, compiled into value sets that a
// calendar time is tested against without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "cron/calendar.hpp"

namespace tarnwick::cron {

// The values of one field, as bits counted from the field's smallest value (the year field spans
// 131 values, hence three words).
struct FieldSet {
    std::array<std::uint64_t, 3> words{};

    bool contains(std::int64_t offset_from_min) const noexcept {
        if (offset_from_min < 0 || offset_from_min >= 192) return false;
        const auto bit = static_cast<std::size_t>(offset_from_min);
        return (words[bit / 64] >> (bit % 64) & 1U) != 0;
    }
    void add(std::uint32_t offset_from_min) noexcept {
        words[offset_from_min / 64] |= std::uint64_t{1} << (offset_from_min % 64);
    }
    bool operator==(const FieldSet&) const = default;
};

struct Schedule {
    FieldSet seconds;        // 0..59
    FieldSet minutes;        // 0..59
    FieldSet hours;          // 0..23
    FieldSet days_of_month;  // 1..31
    FieldSet months;         // 1..12
    FieldSet days_of_week;   // Sunday 1 .. Saturday 7
    FieldSet years;          // 1970..2100

    // Every field must hold its value: day of month and day of week are both required.
    bool contains(const CivilTime& t) const noexcept;
};

// Parses one piece of a window text: five shorthands or six/seven blank-separated fields.
Result<Schedule> parse_schedule(std::string_view piece);

}  // namespace tarnwick::cron
