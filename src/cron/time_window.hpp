// The time window of an alarm rule: a text compiled once when the rules are loaded, then tested
// against report and round timestamps at the configured hour offset without allocating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cron/calendar.hpp"
#include "cron/schedule.hpp"

namespace tarnwick::cron {

// An inclusive range of HHMMSS or YYYYMMDD numbers; an absent end is open.
struct Bounds {
    bool has_low = false;
    std::uint32_t low = 0;
    bool has_high = false;
    std::uint32_t high = 0;

    bool contains(std::int64_t value) const noexcept {
        return (!has_low || low <= value) && (!has_high || value <= high);
    }
};

class TimeWindow {
public:
    // Never fails: a text that cannot be read compiles to a window that never matches, as the
    // rule would otherwise silently fire at every moment.
    static TimeWindow compile(std::string_view text);

    // Whether the local time of `ts` (milliseconds since the epoch, UTC) at `offset_hours` east of
    // UTC lies inside the window. An empty text matches whatever the offset; otherwise offsets
    // outside -23..23 and dates beyond the representable years never match.
    bool matches(std::int64_t ts, std::int32_t offset_hours) const;

    const std::string& text() const noexcept { return text_; }

private:
    enum class Form : std::uint8_t { always, never, three_part, schedules };

    bool matches_local(const CivilTime& t) const noexcept;

    std::string text_;
    Form form_ = Form::always;
    // three-part form
    Bounds time_of_day_;
    std::uint8_t weekdays_ = 0;  // bit n: weekday n, Sunday 0
    Bounds dates_;
    // cron form: the pieces that parsed
    std::vector<Schedule> schedules_;
};

// Compiles and tests in one go; for callers that test a text once.
bool timestamp_millis_matches_cron(std::int64_t ts, std::int32_t offset_hours, std::string_view cron);

}  // namespace tarnwick::cron

namespace tarnwick {
using cron::timestamp_millis_matches_cron;
using cron::TimeWindow;
}  // namespace tarnwick
