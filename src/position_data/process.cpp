// Per-report state update of one device.
#include "position_data/process.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alarm/checks.hpp"
#include "base/log.hpp"
#include "json/json.hpp"
#include "main/config.hpp"
#include "position_data/device_users.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/reply.hpp"
#include "switch/insert.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::position_data";
constexpr std::string_view CACHE = STATE_CACHE;
constexpr std::uint32_t CACHE_RETENTION_SECONDS = 604800;  // 7 days after the last report

// Into the field the state was read from: the report's device, whatever `mac` the entry holds.
asio::awaitable<Result<void>> write_back(redis::PooledConnection& conn, std::uint64_t device,
                                         const Position& position) {
    co_return co_await redis::hset_ex(conn, CACHE, device, json::to_json(position), CACHE_RETENTION_SECONDS);
}

// Outside the coroutine: GCC 12 cannot build an initializer list of string literals in one.
redis::Command hget(const std::string& key, const std::string& field) { return redis::Command{"HGET", key, field}; }

}  // namespace

StateStores service_state_stores() {
    const Config& config = CONFIG();
    // Only the receive task reports, one item at a time; the lock inside is never contended.
    static DeviceUsers* const users = new DeviceUsers();
    return StateStores{&redis::REDIS_POOL(), config.redis_binding_reverse_table, config.redis_user_table,
                       SWITCH_WRITERS(), users};
}

namespace {

struct Lookups {
    DeviceOwner owner;
    std::optional<std::string> cached_text;
};

// The user's reply: the one read beside the binding when the binding still names the user read
// there, else a read of its own. Either way the reply for the bound user decides.
asio::awaitable<Result<std::optional<std::string>>> read_user(redis::PooledConnection& conn, const StateStores& stores,
                                                              const std::string& user, resp::Value* read_beside) {
    if (read_beside) co_return redis::reply_text(std::move(*read_beside));
    co_return co_await redis::run_command<std::optional<std::string>>(conn, hget(stores.user_table, user));
}

asio::awaitable<Result<Lookups>> look_up(redis::PooledConnection& conn, const StateStores& stores,
                                         std::uint64_t device) {
    const std::string mac = std::to_string(device);
    // The cache read does not depend on the binding, and the binding seldom changes: all three
    // travel in one round trip. The replies are still judged in the order binding, user, cache.
    const std::optional<std::string> guess = stores.users ? stores.users->find(device) : std::nullopt;
    std::vector<redis::Command> reads;
    reads.push_back(hget(stores.binding_table, mac));
    reads.push_back(redis::hget_command(conn, CACHE, mac));
    if (guess) reads.push_back(hget(stores.user_table, *guess));
    auto replies = co_await redis::pipeline(conn, reads);
    if (!replies) co_return std::move(replies).error();
    if (replies->size() != reads.size()) co_return Error("unexpected number of Redis replies");

    auto user = redis::reply_text(std::move(replies->at(0)));
    if (!user) co_return std::move(user).error();
    if (!*user) {
        if (stores.users) stores.users->forget(device);
        co_return Error("user not found");
    }
    if (stores.users && guess != *user) stores.users->learn(device, **user);

    auto user_json = co_await read_user(conn, stores, **user, guess == *user ? &replies->at(2) : nullptr);
    if (!user_json) co_return std::move(user_json).error();
    Lookups out;
    if (*user_json) {
        auto group = group_from_user_json(**user_json);
        if (!group) co_return std::move(group).error();
        out.owner.group = std::move(*group);
    }
    out.owner.user = std::move(**user);

    auto cached_text = redis::reply_text(std::move(replies->at(1)));
    if (!cached_text) co_return std::move(cached_text).error();
    out.cached_text = std::move(*cached_text);
    co_return out;
}

std::optional<Position> read_cached(std::uint64_t device, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto read = json::from_json<Position>(*text);
    if (read) return std::move(*read);
    // Left in place, an unreadable entry would fail every report of the device until it expires,
    // a week without alarms for that worker; starting afresh costs one baseline.
    LOG_ERROR(LOG, "cached state of device {} unreadable, stored anew: {}", device, read.error().text());
    return std::nullopt;
}

void store_switches(const StateStores& stores, const DerivedPosition& derived) {
    const Position& p = derived.position;
    if (derived.area_changed) insert_area_switch(stores.switches, AreaSwitch{p.user, p.area, p.ts});
    if (derived.changes.fence_changed) insert_fence_switch(stores.switches, FenceSwitch{p.user, p.fence, p.ts});
}

}  // namespace

asio::awaitable<Result<std::optional<PositionUpdate>>> update_device_state(const StateStores& stores,
                                                                           PositionData item) {
    auto conn = co_await redis::get_connection(*stores.redis);
    if (!conn) co_return std::move(conn).error();
    auto found = co_await look_up(*conn, stores, item.mac);
    if (!found) co_return std::move(found).error();

    std::optional<Position> cached = read_cached(item.mac, found->cached_text);
    if (!cached) {
        const Position baseline = baseline_position(item, std::move(found->owner));
        auto written = co_await write_back(*conn, item.mac, baseline);
        if (!written) co_return std::move(written).error();
        co_return std::optional<PositionUpdate>();
    }

    DerivedPosition derived = derive_position(*cached, item, std::move(found->owner));
    store_switches(stores, derived);
    LOG_INFO(LOG, ">>> cache_sos_btn: {}, cache_sos_fall: {}, sos_btn: {}, sos_fall: {}", cached->sos & 1,
             (cached->sos >> 1) & 1, item.sos & 1, (item.sos >> 1) & 1);

    auto written = co_await write_back(*conn, item.mac, derived.position);
    if (!written) co_return std::move(written).error();
    std::optional<PositionUpdate> update(PositionUpdate{std::move(derived.position), derived.changes});
    co_return update;
}

namespace {

using Check = asio::awaitable<Result<void>> (*)(const Position&);

// A failed check is logged and the next one still runs.
asio::awaitable<void> run_check(Check check, const char* name, const Position& position) {
    auto done = co_await check(position);
    if (!done) LOG_ERROR(LOG, "{} error: {}", name, done.error().chain());
}

}  // namespace

asio::awaitable<void> run_position_checks(const Position& position, const PositionChanges& changes) {
    if (changes.sos_btn_raised) co_await run_check(&check_sos_btn_alarm, "check_sos_btn_alarm", position);
    if (changes.sos_fall_raised) co_await run_check(&check_sos_fall_alarm, "check_sos_fall_alarm", position);
    if (changes.battery_changed) co_await run_check(&check_battery_alarm, "check_battery_alarm", position);
    if (changes.fence_changed) {
        co_await run_check(&check_fence_enter_alarm, "check_fence_enter_alarm", position);
        co_await run_check(&check_fence_exit_alarm, "check_fence_exit_alarm", position);
    }
    co_await run_check(&check_fence_inside_alarm, "check_fence_inside_alarm", position);
    co_await run_check(&check_fence_outside_alarm, "check_fence_outside_alarm", position);
    co_await run_check(&check_fence_stay_alarm, "check_fence_stay_alarm", position);
    co_await run_check(&check_fence_leave_alarm, "check_fence_leave_alarm", position);
    co_await run_check(&check_custom_alarm, "check_custom_alarm", position);
}

asio::awaitable<Result<void>> process_position(PositionData item) {
    auto update = co_await update_device_state(service_state_stores(), std::move(item));
    if (!update) co_return std::move(update).error();
    if (*update) co_await run_position_checks((*update)->position, (*update)->changes);
    co_return Result<void>();
}

}  // namespace tarnwick
