// Compiling and testing rule time windows: the three-part form (time of day, weekdays, dates) and
// the cron form (";"-separated schedules).
#include "cron/time_window.hpp"

#include <optional>
#include <string>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tarnwick::cron {
namespace {

constexpr const char* LOG = "tarnwick::cron";
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Splits at runs of Unicode white space; gives up past four parts, as only "exactly three" matters.
std::size_t split_white_space(std::string_view s, std::string_view (&parts)[4]) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t w = white_space_at(s, i); w > 0) {
            i += w;
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && white_space_at(s, end) == 0) ++end;
        // Past four parts the function returns without storing anything, so a caller comparing the
        // count with 3 still sees a mismatch.
        if (count == std::size(parts)) return count + 1;
        parts[count++] = s.substr(i, end - i);
        i = end;
    }
    return count;
}

// A bound with every `separator` removed, read as an unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> parse_bound(std::string_view text, char separator) {
    // Separators are dropped before reading, so "08:30:05" becomes 83005, the same number
    // matches_local builds from hour, minute and second.
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if (c != separator) kept.push_back(c);
    }
    std::string_view digits = kept;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const Decimal n = parse_decimal(digits, 0xFFFF'FFFFULL);
    // Any fault from parse_decimal, including one for the 0xFFFFFFFF limit passed above, makes the
    // bound and therefore the whole range invalid.
    if (n.fault != DecimalFault::none) return std::nullopt;
    return static_cast<std::uint32_t>(n.value);
}

// "*", or "A~B" with each bound "*" (open) or a number.
std::optional<Bounds> parse_range(std::string_view part, char separator) {
    Bounds out;
    if (part == "*") return out;
    const std::size_t tilde = part.find('~');
    if (tilde == std::string_view::npos) return std::nullopt;
    const std::string_view low = part.substr(0, tilde);
    const std::string_view high = part.substr(tilde + 1);
    // A second '~' makes the range invalid.
    if (high.find('~') != std::string_view::npos) return std::nullopt;
    if (low != "*") {
        auto v = parse_bound(low, separator);
        if (!v) return std::nullopt;
        out.has_low = true;
        out.low = *v;
    }
    if (high != "*") {
        auto v = parse_bound(high, separator);
        if (!v) return std::nullopt;
        out.has_high = true;
        out.high = *v;
    }
    return out;
}

}  // namespace

TimeWindow TimeWindow::compile(std::string_view text) {
    TimeWindow w;
    w.text_ = std::string(text);
    if (text.empty()) {
        w.form_ = Form::always;
        return w;
    }

    std::string_view parts[4];
    // Exactly three parts select this form. A text with three parts whose ranges do not parse
    // becomes `never` and is not retried as a cron schedule.
    if (split_white_space(text, parts) == 3) {
        auto time_of_day = parse_range(parts[0], ':');
        auto dates = parse_range(parts[2], '-');
        if (!time_of_day || !dates) {
            w.form_ = Form::never;
            return w;
        }
        w.form_ = Form::three_part;
        w.time_of_day_ = *time_of_day;
        w.dates_ = *dates;
        if (parts[1] == "*") {
            // Bits 0..6 follow CivilTime's weekday, Sunday 0, so 0x7F allows every day.
            w.weekdays_ = 0x7F;
        } else {
            // Only the weekday digits count; "1-5" therefore means Monday and Friday.
            for (char c : parts[1])
                if (c >= '0' && c <= '6') w.weekdays_ |= static_cast<std::uint8_t>(1U << (c - '0'));
        }
        return w;
    }

    std::size_t start = 0;
    while (true) {
        const std::size_t semicolon = text.find(';', start);
        const std::string_view piece =
            text.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        // A piece that fails to parse is dropped without a report; the window matches when any
        // remaining schedule does, and with none left it never matches.
        if (auto schedule = parse_schedule(piece); schedule) w.schedules_.push_back(*schedule);
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    w.form_ = w.schedules_.empty() ? Form::never : Form::schedules;
    return w;
}

bool TimeWindow::matches(std::int64_t ts, std::int32_t offset_hours) const {
    LOG_DEBUG(LOG, "timestamp_millis_matches_cron, ts: {}, offset_hours: {}, cron: {}", ts, offset_hours, text_);
    if (form_ == Form::always) return true;
    // Only offsets strictly within one day pass, that is -23..23 hours. `always` is checked before
    // this test and so ignores the offset, while `never` is checked after it.
    const std::int64_t offset_seconds = std::int64_t{offset_hours} * 3600;  // cannot overflow in 64 bits
    if (offset_seconds <= -SECONDS_PER_DAY || offset_seconds >= SECONDS_PER_DAY) return false;
    if (form_ == Form::never) return false;
    const auto local = civil_time_from_millis(ts, offset_seconds);
    if (!local) return false;
    return matches_local(*local);
}

bool TimeWindow::matches_local(const CivilTime& t) const noexcept {
    if (form_ == Form::three_part) {
        // 8:30:05 gives 83005, compared with bounds read the same way by parse_bound.
        const std::int64_t hhmmss = std::int64_t{t.hour} * 10000 + t.minute * 100 + t.second;
        const std::int64_t yyyymmdd = t.year * 10000 + t.month * 100 + t.day;  // |year| < 2^18
        return time_of_day_.contains(hhmmss) && (weekdays_ >> t.weekday & 1U) != 0 && dates_.contains(yyyymmdd);
    }
    for (const Schedule& s : schedules_)
        if (s.contains(t)) return true;
    return false;
}

// This compiles the text again on every call; code that tests many timestamps can keep a compiled
// TimeWindow instead.
bool timestamp_millis_matches_cron(std::int64_t ts, std::int32_t offset_hours, std::string_view cron) {
    return TimeWindow::compile(cron).matches(ts, offset_hours);
}

}  // namespace tarnwick::cron
