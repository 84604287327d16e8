// Rule load and reload.
//
// All rules are read and sorted into fresh tables before any live table is touched: one Redis
// hiccup or one unreadable rule must not leave a safety system without rules. Each live table is
// then swapped under its own write lock, one table at a time, so a check running meanwhile sees each
// table either as before or as loaded.
#include "alarm/reload.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "alarm/alarm.hpp"
#include "alarm/collective_task.hpp"
#include "alarm/custom.hpp"
#include "alarm/tables.hpp"
#include "base/async_mutex.hpp"
#include "base/log.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::alarm";

AsyncMutex& reload_lock() {
    static auto* lock = new AsyncMutex();
    return *lock;
}

struct LoadedRules {
    std::array<AlarmTable, INDIVIDUAL_KIND_COUNT> kinds;
    AlarmSoundTable sounds;
    std::vector<Alarm> custom;      // to be compiled into CUSTOM_ALARM_EXPRESSIONS
    std::vector<Alarm> collective;  // one periodic task each
};

void sort_rule(LoadedRules& out, Alarm rule) {
    out.sounds.insert_or_assign(rule.id, AlarmSound{rule.sound, rule.tts});
    const AlarmData& data = rule.data;
    if (const auto* condition = std::get_if<IndividualAlarm>(&json::as_variant(data))) {
        auto kind = static_cast<std::size_t>(individual_kind(*condition));
        std::string id = rule.id;
        out.kinds.at(kind).insert_or_assign(std::move(id), load_alarm(std::move(rule)));
    } else if (std::holds_alternative<CollectiveRule>(json::as_variant(data))) {
        out.collective.push_back(std::move(rule));
    } else {
        out.custom.push_back(std::move(rule));
    }
}

// The rules of one hash value. The rule list is the values joined with commas, so one value may
// hold several rules separated by commas; each value is still read on its own, so that no value can
// reach into the next one. A value without any rule is unreadable, as it is between others in the
// joined list.
json::ReadResult<std::vector<Alarm>> read_rule_value(std::string_view value) {
    std::string list;
    list.reserve(value.size() + 2);
    list += '[';
    list += value;
    list += ']';
    auto rules = read_alarms(list);
    if (rules && rules->empty()) return read_alarm(value).error();
    if (!rules) {
        json::ReadError error = std::move(rules).error();
        if (error.line == 1 && error.column > 0) --error.column;  // a column of the value, not of the list
        return error;
    }
    return rules;
}

// One unreadable value fails the whole load.
Result<LoadedRules> sort_rules(const redis::FieldValues& pairs) {
    LoadedRules out;
    for (const auto& [field, value] : pairs) {
        auto rules = read_rule_value(value);
        if (!rules) {
            LOG_ERROR(LOG, "alarm rule {} unreadable, the active rules are kept: {}", field, rules.error().text());
            return rules.error().to_error();
        }
        for (Alarm& rule : *rules) sort_rule(out, std::move(rule));
    }
    return out;
}

// Swaps the table in; the old rules are dropped after the lock is released.
template <class T>
asio::awaitable<void> replace_table(RwLocked<T>& table, T fresh) {
    T old;
    {
        auto guard = co_await table.write();
        old = std::exchange(*guard, std::move(fresh));
    }
}

asio::awaitable<void> install(LoadedRules rules) {
    for (IndividualKind kind : INDIVIDUAL_KIND_LOAD_ORDER)
        co_await replace_table(INDIVIDUAL_ALARM_TABLES()[kind],
                               std::move(rules.kinds.at(static_cast<std::size_t>(kind))));
    co_await replace_table(ALARM_SOUNDS_BY_ID(), std::move(rules.sounds));

    CollectiveTaskList stopped;
    {
        auto tasks = co_await COLLECTIVE_ALARM_TASKS().write();
        stopped = std::exchange(*tasks, {});
    }
    for (const auto& task : stopped) task.abort();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    for (const Alarm& rule : rules.collective) {
        const auto& collective = std::get<CollectiveRule>(json::as_variant(rule.data));
        AbortHandle task = start_collective_alarm_task(executor, collective_task_rule(rule, collective),
                                                       service_collective_task_env());
        auto tasks = co_await COLLECTIVE_ALARM_TASKS().write();
        tasks->push_back(std::move(task));
    }

    // A custom rule enters CUSTOM_ALARM_EXPRESSIONS only with its compiled expression. A rule whose
    // expression does not compile is left out, and logged: an operator's safety rule must not go
    // quiet without a trace. It does not fail the load.
    CustomAlarmTable compiled;
    for (Alarm& rule : rules.custom) {
        auto expression = compile_custom_alarm(std::get<CustomAlarm>(json::as_variant(rule.data)).expr);
        if (!expression) {
            LOG_ERROR(LOG, "custom alarm rule {} left out, its expression does not compile: {}", rule.id,
                      expression.error().chain());
            continue;
        }
        std::string id = rule.id;
        LoadedAlarm loaded = load_alarm(std::move(rule));
        compiled.insert_or_assign(
            std::move(id), CustomAlarmEntry{std::move(loaded.alarm), std::move(loaded.window), std::move(*expression)});
    }
    co_await replace_table(CUSTOM_ALARM_EXPRESSIONS(), std::move(compiled));
}

// The load itself; the caller holds the reload lock.
asio::awaitable<Result<void>> load_alarm_settings(redis::Pool& pool) {
    auto pairs = co_await redis::hgetall(pool, ALARM_RULES_KEY);
    if (!pairs) {
        LOG_ERROR(LOG, "alarm rules not read, the active rules are kept: {}", pairs.error().chain());
        co_return std::move(pairs).error();
    }
    auto rules = sort_rules(*pairs);
    if (!rules) co_return std::move(rules).error();
    co_await install(std::move(*rules));
    co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> reload_alarm_settings(redis::Pool& pool) {
    auto serial = co_await reload_lock().lock();
    co_return co_await load_alarm_settings(pool);
}

asio::awaitable<ReplaceOutcome> replace_alarm_settings(redis::Pool& pool, redis::FieldValues rules) {
    auto serial = co_await reload_lock().lock();
    ReplaceOutcome out;
    out.stored = co_await redis::replace_hash(pool, ALARM_RULES_KEY, rules);
    if (out.stored) out.loaded = co_await load_alarm_settings(pool);
    co_return out;
}

asio::awaitable<Result<void>> reload_alarm_settings() { return reload_alarm_settings(redis::REDIS_POOL()); }

}  // namespace tarnwick
