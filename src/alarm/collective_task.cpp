// Periodic checks of the collective rules.
//
// Reading the cache hash of every device and grouping the positions is CPU work that grows with the
// number of devices; it runs on a small pool of its own so that a large cache never holds up the
// threads serving MQTT, Redis and HTTP.
#include "alarm/collective_task.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alarm/group.hpp"
#include "alarm/levels.hpp"
#include "alarm/publish.hpp"
#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "congestion/congestion.hpp"
#include "json/json.hpp"
#include "json/number.hpp"
#include "main/config.hpp"
#include "position_data/process.hpp"
#include "position_data/skim.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::alarm";
constexpr std::size_t CPU_THREADS = 2;

asio::thread_pool& cpu_pool() {
    static auto* pool = new asio::thread_pool(CPU_THREADS);
    return *pool;
}

// One check at a time reads and evaluates the cache hash. A check holds a copy of the whole hash
// (several, as it passes from the socket into values), and checks that fell together would add up
// their copies; one after another, the service needs room for one, which the next check reuses.
AsyncMutex& cache_read_lock() {
    static auto* lock = new AsyncMutex();
    return *lock;
}

// "5", "2.5", "0.0000001": the shortest digits without an exponent, no ".0" on whole values.
std::string display_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string text = json::plain_decimal(v);
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

template <class Keep>
std::vector<Position> keep_if(std::vector<Position> positions, const std::optional<std::vector<std::string>>& groups,
                              Keep keep) {
    std::erase_if(positions, [&](const Position& p) { return !(group_matches_alarm(p.group, groups) && keep(p)); });
    return positions;
}

bool listed(const std::vector<std::uint16_t>& list, std::uint16_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void count_alarm(std::vector<GroupAlarm>& out, const AlarmLevels& levels, std::vector<Position> kept) {
    const std::uint8_t level = classify_level(kept.size(), levels);
    if (level != 0) out.push_back(GroupAlarm{level, std::move(kept)});
}

void congestion_alarms(std::vector<GroupAlarm>& out, const AlarmLevels& levels, double max_distance,
                       const std::vector<Position>& kept, std::uint64_t min_size) {
    for (auto& group : congestion::find_congestion_clusters(kept, min_size, max_distance)) {
        const std::uint8_t level = classify_level(group.size(), levels);
        if (level != 0) out.push_back(GroupAlarm{level, std::move(group)});
    }
}

// The cached values that pass a condition's filter: their places in the reply and where they are.
struct Selected {
    std::vector<std::size_t> places;
    std::vector<congestion::Coordinates> coordinates;
};

// Each value is skimmed for the few members the filters test; the group test comes first, as in
// the filters over whole records, so its debug lines are the same.
template <class Keep>
Selected select_values(const redis::FieldValues& pairs, const std::optional<std::vector<std::string>>& groups,
                       Keep keep) {
    Selected out;
    PositionSkimmer skimmer;
    PositionSkim skim;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!skimmer.skim(pairs[i].second, skim)) continue;
        if (!(group_matches_alarm(skim.group, groups) && keep(skim))) continue;
        out.places.push_back(i);
        out.coordinates.push_back(congestion::Coordinates{skim.latitude, skim.longitude});
    }
    return out;
}

// Whole records of the values at `places`, in that order; every one of them skimmed as readable.
std::vector<Position> read_values(const redis::FieldValues& pairs, std::span<const std::size_t> places) {
    std::vector<Position> out;
    out.reserve(places.size());
    for (std::size_t place : places)
        if (auto position = json::from_json<Position>(pairs.at(place).second)) out.push_back(std::move(*position));
    return out;
}

void count_values_alarm(std::vector<GroupAlarm>& out, const AlarmLevels& levels, const redis::FieldValues& pairs,
                        const Selected& kept) {
    const std::uint8_t level = classify_level(kept.places.size(), levels);
    if (level != 0) out.push_back(GroupAlarm{level, read_values(pairs, kept.places)});
}

void congestion_values_alarms(std::vector<GroupAlarm>& out, const AlarmLevels& levels, double max_distance,
                              const redis::FieldValues& pairs, const Selected& kept, std::uint64_t min_size) {
    std::vector<std::size_t> places;
    for (const auto& group : congestion::find_congestion_groups(kept.coordinates, min_size, max_distance)) {
        const std::uint8_t level = classify_level(group.members.size(), levels);
        if (level == 0) continue;
        places.clear();
        for (std::size_t member : group.members) places.push_back(kept.places.at(member));
        out.push_back(GroupAlarm{level, read_values(pairs, places)});
    }
}

// A strand's own executor queues behind everything else on that strand.
asio::any_io_executor beneath_strands(asio::any_io_executor executor) {
    while (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        executor = strand->get_inner_executor();
    return executor;
}

}  // namespace

namespace {

// The coroutines below run apart from the task's own (on the CPU pool, or shielded from its abort)
// and so own copies of everything they use.

// What the evaluation hands back from the pool (co_spawn needs a value to give when it fails).
struct Evaluation {
    Result<std::vector<GroupAlarm>> alarms = std::vector<GroupAlarm>();
};

asio::awaitable<Evaluation> evaluate_cache(CollectiveAlarm condition, std::optional<std::vector<std::string>> groups,
                                           redis::FieldValues pairs) {
    Evaluation out{evaluate_cached_values(condition, groups, pairs)};
    redis::FieldValues().swap(pairs);
    co_return out;
}

asio::awaitable<Result<void>> publish_event(CollectiveTaskEnv::Publish publish, AlarmEvent event,
                                            std::int64_t time_window_ms) {
    co_return co_await publish(std::move(event), time_window_ms);
}

}  // namespace

namespace {

asio::awaitable<void> pause_for(std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

CollectiveTaskEnv service_collective_task_env() {
    CollectiveTaskEnv env;
    env.pool = &redis::REDIS_POOL();
    env.timezone = CONFIG().timezone;
    env.now_ms = now_millis;
    env.sleep = pause_for;
    env.publish = publish_alarm_event;
    return env;
}

CollectiveTaskRule collective_task_rule(const Alarm& alarm, const CollectiveRule& collective) {
    return CollectiveTaskRule{alarm.id,        alarm.cron.value_or(""), alarm.groups,
                              collective.data, alarm.time_window_ms,    collective.check_interval_ms};
}

std::chrono::milliseconds check_interval(std::uint64_t check_interval_ms) {
    const auto low = static_cast<std::uint64_t>(MIN_CHECK_INTERVAL.count());
    const auto high = static_cast<std::uint64_t>(MAX_CHECK_INTERVAL.count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(check_interval_ms, low, high)));
}

Result<void> check_cache_text(const redis::FieldValues& pairs) {
    for (const auto& [field, value] : pairs) {
        if (!valid_utf8(field)) return Error(fmt::format("cache field {} is not UTF-8 text", debug_quoted(field)));
        if (!valid_utf8(value))
            return Error(fmt::format("the value of cache field {} is not UTF-8 text", debug_quoted(field)));
    }
    return Result<void>();
}

Result<std::vector<Position>> load_cached_positions(const redis::FieldValues& pairs) {
    if (auto text = check_cache_text(pairs); !text) return std::move(text).error();
    std::vector<Position> positions;
    positions.reserve(pairs.size());
    for (const auto& pair : pairs) {
        auto position = json::from_json<Position>(pair.second);
        if (position) positions.push_back(std::move(*position));
    }
    return positions;
}

std::vector<Position> filter_fence_inside(std::vector<Position> positions,
                                          const std::optional<std::vector<std::string>>& groups, std::uint16_t fence) {
    return keep_if(std::move(positions), groups, [&](const Position& p) { return p.fence == fence; });
}

std::vector<Position> filter_fence_outside(std::vector<Position> positions,
                                           const std::optional<std::vector<std::string>>& groups, std::uint16_t fence) {
    return keep_if(std::move(positions), groups, [&](const Position& p) { return p.fence != fence; });
}

std::vector<Position> filter_fence_congestion(std::vector<Position> positions,
                                              const std::optional<std::vector<std::string>>& groups,
                                              const std::vector<std::uint16_t>& fences) {
    return keep_if(std::move(positions), groups, [&](const Position& p) { return listed(fences, p.fence); });
}

std::vector<Position> filter_area_congestion(std::vector<Position> positions,
                                             const std::optional<std::vector<std::string>>& groups,
                                             const std::vector<std::uint16_t>& areas) {
    return keep_if(std::move(positions), groups, [&](const Position& p) { return listed(areas, p.area); });
}

std::uint64_t min_group_size(const AlarmLevels& levels) {
    for (const auto& level : levels)
        if (level && level->first) return *level->first;
    return std::numeric_limits<std::uint64_t>::max();
}

std::vector<GroupAlarm> evaluate_collective_alarm(const CollectiveAlarm& condition,
                                                  const std::optional<std::vector<std::string>>& groups,
                                                  std::vector<Position> positions) {
    std::vector<GroupAlarm> out;
    const auto& variant = json::as_variant(condition);
    if (const auto* c = std::get_if<collective::FenceInside>(&variant)) {
        count_alarm(out, c->levels, filter_fence_inside(std::move(positions), groups, c->fence));
    } else if (const auto* c = std::get_if<collective::FenceOutside>(&variant)) {
        count_alarm(out, c->levels, filter_fence_outside(std::move(positions), groups, c->fence));
    } else if (const auto* c = std::get_if<collective::FenceCongestion>(&variant)) {
        auto kept = filter_fence_congestion(std::move(positions), groups, c->fences);
        congestion_alarms(out, c->levels, c->max_distance, kept, min_group_size(c->levels));
    } else if (const auto* c = std::get_if<collective::AreaCongestion>(&variant)) {
        LOG_INFO(LOG, "Check area congestion, areas: {}, max_distance: {}", json::debug_text(c->areas),
                 display_f64(c->max_distance));
        auto kept = filter_area_congestion(std::move(positions), groups, c->areas);
        const std::uint64_t min_size = min_group_size(c->levels);
        LOG_INFO(LOG, "Check area congestion, items: {}, count: {}", json::debug_text(kept), min_size);
        congestion_alarms(out, c->levels, c->max_distance, kept, min_size);
    }
    return out;
}

Result<std::vector<GroupAlarm>> evaluate_cached_values(const CollectiveAlarm& condition,
                                                       const std::optional<std::vector<std::string>>& groups,
                                                       const redis::FieldValues& pairs) {
    if (auto text = check_cache_text(pairs); !text) return std::move(text).error();
    std::vector<GroupAlarm> out;
    const auto& variant = json::as_variant(condition);
    if (const auto* c = std::get_if<collective::FenceInside>(&variant)) {
        const auto kept = select_values(pairs, groups, [&](const PositionSkim& p) { return p.fence == c->fence; });
        count_values_alarm(out, c->levels, pairs, kept);
    } else if (const auto* c = std::get_if<collective::FenceOutside>(&variant)) {
        const auto kept = select_values(pairs, groups, [&](const PositionSkim& p) { return p.fence != c->fence; });
        count_values_alarm(out, c->levels, pairs, kept);
    } else if (const auto* c = std::get_if<collective::FenceCongestion>(&variant)) {
        const auto kept =
            select_values(pairs, groups, [&](const PositionSkim& p) { return listed(c->fences, p.fence); });
        congestion_values_alarms(out, c->levels, c->max_distance, pairs, kept, min_group_size(c->levels));
    } else if (const auto* c = std::get_if<collective::AreaCongestion>(&variant)) {
        LOG_INFO(LOG, "Check area congestion, areas: {}, max_distance: {}", json::debug_text(c->areas),
                 display_f64(c->max_distance));
        const auto kept = select_values(pairs, groups, [&](const PositionSkim& p) { return listed(c->areas, p.area); });
        const std::uint64_t min_size = min_group_size(c->levels);
        LOG_INFO(LOG, "Check area congestion, items: {}, count: {}", json::debug_text(read_values(pairs, kept.places)),
                 min_size);
        congestion_values_alarms(out, c->levels, c->max_distance, pairs, kept, min_size);
    }
    return out;
}

asio::awaitable<Result<void>> check_collective_alarm(const CollectiveTaskRule& rule, const TimeWindow& window,
                                                     const CollectiveTaskEnv& env) {
    if (!window.matches(env.now_ms(), env.timezone)) co_return Result<void>();
    LOG_INFO(LOG, "Check collective alarm, alarm_id: {}, time_window_ms: {}, alarm: {}", rule.alarm_id,
             rule.time_window_ms, debug_text(rule.condition));

    AsyncRwLock::Guard reading;
    reading = co_await cache_read_lock().lock();
    auto pairs = co_await redis::hgetall(*env.pool, STATE_CACHE);
    if (!pairs) co_return std::move(pairs).error();

    // Not cancellable: the work has no waiting point, and handing an abort across to the pool's
    // thread would race with the result coming back. An abort meanwhile takes effect right after.
    auto evaluation =
        co_await asio::co_spawn(cpu_pool(), evaluate_cache(rule.condition, rule.groups, std::move(*pairs)),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    reading.unlock();
    auto& alarms = evaluation.alarms;
    if (!alarms) co_return std::move(alarms).error();

    auto executor = co_await asio::this_coro::executor;
    for (auto& alarm : *alarms) {
        AlarmEvent event;
        event.alarm_id = rule.alarm_id;
        event.level = alarm.level;
        event.ts = env.now_ms();
        event.items = std::move(alarm.items);
        event.data = 0.0f;
        // A publication once started runs to its end even when the task is aborted meanwhile: cut
        // short, it could leave the repeat window written without the alarm ever stored. The abort
        // then takes effect before the next publication.
        auto published =
            co_await asio::co_spawn(executor, publish_event(env.publish, std::move(event), rule.time_window_ms),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        if (!published.ok()) LOG_ERROR(LOG, "Publish alarm event failed: {}", published.error().chain());
    }
    co_return Result<void>();
}

asio::awaitable<void> collective_alarm_task(CollectiveTaskRule rule, CollectiveTaskEnv env) {
    const TimeWindow window = TimeWindow::compile(rule.cron);
    const std::chrono::milliseconds pause = check_interval(rule.check_interval_ms);
    co_await env.sleep(FIRST_CHECK_DELAY);
    for (;;) {
        auto checked = co_await check_collective_alarm(rule, window, env);
        // A Redis read cut short by the abort is no failure worth a line.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        if (!checked.ok()) LOG_ERROR(LOG, "Check collective alarm failed: {}", checked.error().chain());
        co_await env.sleep(pause);
    }
}

AbortHandle start_collective_alarm_task(asio::any_io_executor executor, CollectiveTaskRule rule,
                                        CollectiveTaskEnv env) {
    const std::chrono::milliseconds pause = check_interval(rule.check_interval_ms);
    if (static_cast<std::uint64_t>(pause.count()) != rule.check_interval_ms)
        LOG_ERROR(LOG, "Collective alarm {}: check_interval_ms {} is out of range, checking every {} ms", rule.alarm_id,
                  rule.check_interval_ms, pause.count());
    return spawn_abortable(beneath_strands(std::move(executor)),
                           [rule = std::move(rule), env = std::move(env)]() -> asio::awaitable<void> {
                               return collective_alarm_task(rule, env);
                           });
}

}  // namespace tarnwick
