// The per-report checks over the kind tables.
//
// Every check holds the read lock of its table from its first rule to its last, publications
// included, so a rule load waits until the alarms of the rules it replaces have gone out.
#include "alarm/checks.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "alarm/alarm.hpp"
#include "alarm/custom.hpp"
#include "alarm/group.hpp"
#include "alarm/publish.hpp"
#include "alarm/tables.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "main/config.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::alarm";
// Redis hash of fence-leave marks, one field per rule and device ("<alarm id>:<mac>"), holding the
// millisecond time the device was first seen outside the rule's fences; the field is deleted once
// the device is back inside one of them.
constexpr std::string_view FENCE_LEAVE_MARKS = "alarm_fence_leave";

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// a - b, or nothing when the difference leaves the 64-bit range.
std::optional<std::int64_t> difference(std::int64_t a, std::int64_t b) {
    std::int64_t d = 0;
    // The builtin stores the wrapped result and reports overflow, so, for example, a huge positive
    // `a` minus a huge negative `b` yields nothing instead of a wrapped negative span.
    if (__builtin_sub_overflow(a, b, &d)) return std::nullopt;
    return d;
}

// Milliseconds to seconds, as the alarm's value.
float seconds(std::int64_t millis) { return static_cast<float>(millis) / 1000.0f; }

// Null when the alarm's data holds another variant, such as a custom rule.
const IndividualAlarm* individual_condition(const Alarm& alarm) {
    return std::get_if<IndividualAlarm>(&json::as_variant(alarm.data));
}

// Null when the rule is not of kind `Kind`; every check skips such rules instead of failing.
template <class Kind>
const Kind* condition_of(const Alarm& alarm) {
    const IndividualAlarm* condition = individual_condition(alarm);
    return condition == nullptr ? nullptr : std::get_if<Kind>(&json::as_variant(*condition));
}

// Group and time window; the SOS checks say why a rule was passed over.
bool rule_applies(const LoadedAlarm& loaded, const Position& position, bool explain) {
    if (!group_matches_alarm(position.group, loaded.alarm.groups)) {
        if (explain) LOG_DEBUG(LOG, "Group does not match alarm groups");
        return false;
    }
    // The window is matched against the report's own timestamp, not the current clock, in the
    // configured timezone.
    if (!loaded.window.matches(position.ts, CONFIG().timezone)) {
        if (explain) LOG_DEBUG(LOG, "Timestamp does not match cron");
        return false;
    }
    return true;
}

// A failed publication is only logged, so it neither stops the remaining rules of the table nor
// fails the check.
asio::awaitable<void> publish(const Alarm& alarm, const Position& position, std::uint8_t level, std::int64_t ts,
                              float data) {
    AlarmEvent event;
    event.alarm_id = alarm.id;
    event.level = level;
    event.ts = ts;
    event.item = position;
    event.data = data;
    auto published = co_await publish_alarm_event(std::move(event), alarm.time_window_ms);
    if (!published) LOG_ERROR(LOG, "Publish alarm event failed: {}", published.error().chain());
}

// The common course of the kinds whose condition needs nothing but the rule, the state and the
// time: `fires` gives the alarm's level and value, or nothing. A kind whose level grows with time
// takes `now` as a third argument: the clock is read once the table is held, so every rule of the
// report is judged against one instant and its alarms carry that instant.
template <class Kind, class Fires>
asio::awaitable<Result<void>> check_table(IndividualKind kind, const Position& position, bool explain, Fires fires) {
    // Decided at compile time by whether `fires` accepts a third `int64_t`: the fence-stay lambda
    // does; the SOS, battery and `when` lambdas take two arguments.
    constexpr bool timed = std::is_invocable_v<Fires&, const Kind&, const Alarm&, std::int64_t>;
    auto table = co_await INDIVIDUAL_ALARM_TABLES()[kind].read();
    // Untimed kinds read the clock per publication instead, so each of their alarms carries the
    // moment it went out.
    const std::int64_t read_at = timed ? now_millis() : 0;
    for (const auto& [id, loaded] : *table) {
        if (!rule_applies(loaded, position, explain)) continue;
        const Kind* rule = condition_of<Kind>(loaded.alarm);
        if (rule == nullptr) continue;
        std::optional<GradedAlarm> alarm;
        if constexpr (timed) {
            alarm = fires(*rule, loaded.alarm, read_at);
        } else {
            alarm = fires(*rule, loaded.alarm);
        }
        if (!alarm) continue;
        co_await publish(loaded.alarm, position, alarm->level, timed ? read_at : now_millis(), alarm->data);
    }
    // Publication errors are never returned, so every check built on this course succeeds.
    co_return Result<void>();
}

// Level of the rule, value 0.
template <class Kind>
auto when(bool (*condition)(const Kind&, const Position&), const Position& position) {
    // Captures `position` by reference; the lambda is used only inside the `check_table` call that
    // the caller awaits, while the position is still alive.
    return [condition, &position](const Kind& rule, const Alarm& alarm) -> std::optional<GradedAlarm> {
        if (!condition(rule, position)) return std::nullopt;
        return GradedAlarm{alarm.level, 0.0f};
    };
}

}  // namespace

bool battery_alarm_fires(const individual::Battery& rule, const Position& position) {
    // Fires only on the crossing. With threshold 20, previous 25 and now 18: 18 <= 20 and 20 < 25,
    // so it fires. On the next report the previous value is 18, 20 < 18 fails, and it does not
    // repeat.
    return position.battery <= rule.battery && rule.battery < position.prev_battery;
}

bool fence_enter_alarm_fires(const individual::FenceEnter& rule, const Position& position) {
    // Runs only on a fence change, where the previous fence is always known.
    if (position.prev_fence && rule.exclude_prev_fences && contains(*rule.exclude_prev_fences, *position.prev_fence))
        return false;
    return position.fence == rule.fence;
}

bool fence_exit_alarm_fires(const individual::FenceExit& rule, const Position& position) {
    // With no previous fence, the optional compares unequal and nothing fires.
    return position.prev_fence == rule.fence;
}

bool fence_inside_alarm_fires(const individual::FenceInside& rule, const Position& position) {
    return contains(rule.fences, position.fence);
}

bool fence_outside_alarm_fires(const individual::FenceOutside& rule, const Position& position) {
    // A fence missing from the list counts as outside, so an empty list fires on every report.
    return !contains(rule.fences, position.fence);
}

std::optional<GradedAlarm> fence_stay_alarm(const individual::FenceStay& rule, const Position& position,
                                            std::int64_t now) {
    if (position.fence != rule.fence) return std::nullopt;
    // The stay is measured from the last fence change. A change at 10 000 with now at 70 000 gives
    // 60 000 ms, which the levels grade, valued 60.0 seconds.
    auto stayed = difference(now, position.fence_change_ts);
    if (!stayed || *stayed < 0) return std::nullopt;
    // The cast is exact because negative spans were rejected above; level 0 means no level bound
    // holds.
    std::uint8_t level = classify_level(static_cast<std::uint64_t>(*stayed), rule.levels);
    if (level == 0) return std::nullopt;
    return GradedAlarm{level, seconds(*stayed)};
}

std::optional<GradedAlarm> fence_leave_alarm(const individual::FenceLeave& rule, const Position& position,
                                             std::int64_t mark, std::int64_t now) {
    // Graded by the time since the fence change, not since the mark. The mark only sets the value:
    // a mark of 40 000 with now at 100 000 gives 60.0 seconds.
    auto away = difference(now, position.fence_change_ts);
    if (!away || *away < 0) return std::nullopt;
    std::uint8_t level = classify_level(static_cast<std::uint64_t>(*away), rule.levels);
    if (level == 0) return std::nullopt;
    // A mark from the future or beyond the range counts as just set.
    auto since_mark = difference(now, mark);
    return GradedAlarm{level, seconds(since_mark.value_or(0))};
}

asio::awaitable<Result<void>> check_sos_btn_alarm(const Position& position) {
    LOG_DEBUG(LOG, "Checking SOS btn alarm");
    // The SOS rules have no condition of their own: each applicable rule fires at its configured
    // level with value 0.
    auto always = [](const individual::Sos&, const Alarm& alarm) {
        return std::optional(GradedAlarm{alarm.level, 0.0f});
    };
    // `explain` is true only for the SOS checks, so their skipped rules leave debug lines.
    co_return co_await check_table<individual::Sos>(IndividualKind::Sos, position, true, always);
}

asio::awaitable<Result<void>> check_sos_fall_alarm(const Position& position) {
    LOG_DEBUG(LOG, "Checking SOS fall alarm");
    auto always = [](const individual::Fall&, const Alarm& alarm) {
        return std::optional(GradedAlarm{alarm.level, 0.0f});
    };
    co_return co_await check_table<individual::Fall>(IndividualKind::Fall, position, true, always);
}

asio::awaitable<Result<void>> check_battery_alarm(const Position& position) {
    auto fires = [&position](const individual::Battery& rule, const Alarm& alarm) -> std::optional<GradedAlarm> {
        if (!battery_alarm_fires(rule, position)) return std::nullopt;
        // The value carried is the new battery reading, not the threshold.
        return GradedAlarm{alarm.level, static_cast<float>(position.battery)};
    };
    co_return co_await check_table<individual::Battery>(IndividualKind::Battery, position, false, fires);
}

asio::awaitable<Result<void>> check_fence_enter_alarm(const Position& position) {
    co_return co_await check_table<individual::FenceEnter>(IndividualKind::FenceEnter, position, false,
                                                           when(&fence_enter_alarm_fires, position));
}

asio::awaitable<Result<void>> check_fence_exit_alarm(const Position& position) {
    co_return co_await check_table<individual::FenceExit>(IndividualKind::FenceExit, position, false,
                                                          when(&fence_exit_alarm_fires, position));
}

asio::awaitable<Result<void>> check_fence_inside_alarm(const Position& position) {
    co_return co_await check_table<individual::FenceInside>(IndividualKind::FenceInside, position, false,
                                                            when(&fence_inside_alarm_fires, position));
}

asio::awaitable<Result<void>> check_fence_outside_alarm(const Position& position) {
    co_return co_await check_table<individual::FenceOutside>(IndividualKind::FenceOutside, position, false,
                                                             when(&fence_outside_alarm_fires, position));
}

asio::awaitable<Result<void>> check_fence_stay_alarm(const Position& position) {
    auto fires = [&position](const individual::FenceStay& rule, const Alarm&, std::int64_t now) {
        return fence_stay_alarm(rule, position, now);
    };
    co_return co_await check_table<individual::FenceStay>(IndividualKind::FenceStay, position, false, fires);
}

asio::awaitable<Result<void>> check_fence_leave_alarm(const Position& position) {
    // Written out rather than through `check_table` because each rule needs a Redis mark; the
    // clock is read once, so marks and alarms share one instant.
    auto table = co_await INDIVIDUAL_ALARM_TABLES()[IndividualKind::FenceLeave].read();
    const std::int64_t now = now_millis();
    redis::Pool& pool = redis::REDIS_POOL();
    for (const auto& [id, loaded] : *table) {
        if (!rule_applies(loaded, position, false)) continue;
        const auto* rule = condition_of<individual::FenceLeave>(loaded.alarm);
        if (rule == nullptr) continue;
        // The mark is kept per rule and per device, so one device leaving does not affect
        // another's mark.
        const std::string field = loaded.alarm.id + ":" + std::to_string(position.mac);
        if (contains(rule->fences, position.fence)) {
            // Back inside: removing the mark means the next departure starts a fresh mark.
            auto deleted = co_await redis::hdel(pool, FENCE_LEAVE_MARKS, field);
            // A Redis failure ends the whole check at once; the remaining rules go unchecked for
            // this report.
            if (!deleted) co_return std::move(deleted).error();
            continue;
        }
        auto mark = co_await redis::hget_i64(pool, FENCE_LEAVE_MARKS, field);
        if (!mark) co_return std::move(mark).error();
        // The first report outside only records the mark and publishes nothing; an alarm can come
        // only on a later report.
        if (!*mark) {
            auto written = co_await redis::hset(pool, FENCE_LEAVE_MARKS, field, now);
            if (!written) co_return std::move(written).error();
            continue;
        }
        std::optional<GradedAlarm> alarm = fence_leave_alarm(*rule, position, **mark, now);
        if (!alarm) continue;
        co_await publish(loaded.alarm, position, alarm->level, now, alarm->data);
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> check_custom_alarm(const Position& position) {
    auto table = co_await CUSTOM_ALARM_EXPRESSIONS().read();
    std::string failures;
    for (const auto& [id, entry] : *table) {
        if (!group_matches_alarm(position.group, entry.alarm.groups)) continue;
        if (!entry.window.matches(position.ts, CONFIG().timezone)) continue;
        const auto* rule = std::get_if<CustomAlarm>(&json::as_variant(entry.alarm.data));
        // Rules without a compiled expression are passed over without counting as failures.
        if (rule == nullptr || !entry.expression) continue;
        auto outcome = evaluate_custom_alarm(*entry.expression, rule->index, position);
        if (!outcome) {
            // One broken rule must not silence the others.
            if (!failures.empty()) failures += "; ";
            failures += "custom rule " + entry.alarm.id + ": " + outcome.error().chain();
            continue;
        }
        // A result of 0 means the rule does not fire.
        if (outcome->result == 0) continue;
        // The level is the low byte of the result: a result of 3 gives level 3.
        const auto level = static_cast<std::uint8_t>(static_cast<std::uint64_t>(outcome->result) & 0xFF);
        co_await publish(entry.alarm, position, level, now_millis(), outcome->value);
    }
    // Publication failures are only logged, so only evaluation failures reach the caller.
    if (!failures.empty()) co_return Error(std::move(failures));
    co_return Result<void>();
}

}  // namespace tarnwick
