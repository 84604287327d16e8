// The periodic task of one collective rule: every check reads the cached state of all devices,
// selects the positions its condition concerns, grades their number (or the size of each group of
// gathered workers) and hands every group alarm to alarm publication.
//
//   CollectiveTaskRule rule = collective_task_rule(alarm, collective);
//   AbortHandle task = start_collective_alarm_task(executor, std::move(rule), service_collective_task_env());
//   ...
//   task.abort();  // at the next rule load; a publication already under way completes
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "alarm/alarm.hpp"
#include "alarm/alarm_event.hpp"
#include "alarm/collective.hpp"
#include "base/abort_handle.hpp"
#include "base/error.hpp"
#include "cron/time_window.hpp"
#include "position_data/position.hpp"
#include "redis/reply.hpp"

namespace tarnwick {

namespace redis {
class Pool;
}

// The task's own copies of its rule's values; it never reads the rule tables.
struct CollectiveTaskRule {
    std::string alarm_id;
    std::string cron;  // empty: every time
    std::optional<std::vector<std::string>> groups;
    CollectiveAlarm condition;
    std::int64_t time_window_ms = 0;
    std::uint64_t check_interval_ms = 0;
};

CollectiveTaskRule collective_task_rule(const Alarm& alarm, const CollectiveRule& collective);

// What a task needs from outside; tests replace the clock, the pause and the publication.
struct CollectiveTaskEnv {
    redis::Pool* pool = nullptr;
    std::int32_t timezone = 8;  // hour offset of the time windows
    std::function<std::int64_t()> now_ms;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    using Publish = std::function<boost::asio::awaitable<Result<void>>(AlarmEvent, std::int64_t time_window_ms)>;
    Publish publish;
};

// REDIS_POOL, CONFIG's hour offset, the system clock, a steady timer and publish_alarm_event.
CollectiveTaskEnv service_collective_task_env();

inline constexpr std::chrono::milliseconds FIRST_CHECK_DELAY{5000};
inline constexpr std::chrono::milliseconds MIN_CHECK_INTERVAL{100};
inline constexpr std::chrono::milliseconds MAX_CHECK_INTERVAL{30LL * 24 * 3600 * 1000};

// The pause between two checks: 0 would spin a thread on back-to-back checks and values beyond
// any sane timer would overflow the clock, so both are brought into the range above.
std::chrono::milliseconds check_interval(std::uint64_t check_interval_ms);

// Every field and value of the cache hash is UTF-8 text, as every writer of the hash writes it. A
// reply holding other bytes is not a cache the checks can judge: the check fails as a whole rather
// than count a device it cannot name or pass over one without a word.
Result<void> check_cache_text(const redis::FieldValues& pairs);

// The values of the cache hash read as positions, in reply order; unreadable values are skipped.
// Fails as check_cache_text does.
Result<std::vector<Position>> load_cached_positions(const redis::FieldValues& pairs);

// The positions of the rule's groups that the condition concerns, in the order they came in.
std::vector<Position> filter_fence_inside(std::vector<Position> positions,
                                          const std::optional<std::vector<std::string>>& groups, std::uint16_t fence);
std::vector<Position> filter_fence_outside(std::vector<Position> positions,
                                           const std::optional<std::vector<std::string>>& groups, std::uint16_t fence);
std::vector<Position> filter_fence_congestion(std::vector<Position> positions,
                                              const std::optional<std::vector<std::string>>& groups,
                                              const std::vector<std::uint16_t>& fences);
std::vector<Position> filter_area_congestion(std::vector<Position> positions,
                                             const std::optional<std::vector<std::string>>& groups,
                                             const std::vector<std::uint16_t>& areas);

// The lower bound of the first level (1 to 4) that has one; the largest value, which no group
// reaches, when none has.
std::uint64_t min_group_size(const AlarmLevels& levels);

// One alarm of a check before publication.
struct GroupAlarm {
    std::uint8_t level = 0;
    std::vector<Position> items;
};

// The alarms of one check over the cached positions, in publication order. Pure CPU work.
std::vector<GroupAlarm> evaluate_collective_alarm(const CollectiveAlarm& condition,
                                                  const std::optional<std::vector<std::string>>& groups,
                                                  std::vector<Position> positions);

// The same alarms as evaluate_collective_alarm over load_cached_positions(pairs), without reading
// every value in full: each is skimmed for the members the filters test and read whole only when it
// goes into an alarm (or into the info line of an area congestion check). Fails as
// check_cache_text does.
Result<std::vector<GroupAlarm>> evaluate_cached_values(const CollectiveAlarm& condition,
                                                       const std::optional<std::vector<std::string>>& groups,
                                                       const redis::FieldValues& pairs);

// One check at the current time: nothing at all outside the rule's time window; fails only when
// the cache hash cannot be read or holds bytes that are not UTF-8 text. Publication failures are
// logged and passed over.
boost::asio::awaitable<Result<void>> check_collective_alarm(const CollectiveTaskRule& rule, const TimeWindow& window,
                                                            const CollectiveTaskEnv& env);

// First check after FIRST_CHECK_DELAY, then one check per interval, counted from the end of the
// previous check; runs until aborted.
boost::asio::awaitable<void> collective_alarm_task(CollectiveTaskRule rule, CollectiveTaskEnv env);

// Starts the task on a strand of its own over `executor` (over the executor beneath it when that
// is itself a strand, so tasks started from an HTTP connection do not queue behind it). A check
// interval out of range is logged here, once per load.
AbortHandle start_collective_alarm_task(boost::asio::any_io_executor executor, CollectiveTaskRule rule,
                                        CollectiveTaskEnv env);

}  // namespace tarnwick
