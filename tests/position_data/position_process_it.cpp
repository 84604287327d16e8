// The state update of one report against real Redis and the ClickHouse endpoint: lookups, the
// baseline of a new device, change rows, the write-back and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "json/json.hpp"
#include "position_data/device_users.hpp"
#include "position_data/process.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "support/backends.hpp"
#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"
#include "switch/insert.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using Update = Result<std::optional<PositionUpdate>>;

using test::unique_name;
std::int64_t now_ms() { return now_millis(); }

PositionData report(std::uint64_t mac, std::int64_t ts, std::uint16_t area, std::uint16_t fence) {
    PositionData r;
    r.mac = mac;
    r.ts = ts;
    r.located_by = 1;
    r.battery = 90;
    r.area = area;
    r.fence = fence;
    r.latitude = 31.0;
    r.longitude = 121.0;
    r.height = 2.0f;
    r.custom_data = {1.0f};
    return r;
}

// Outside coroutines: GCC 12 cannot build an initializer list of string literals in one.
redis::Command hset(const std::string& key, const std::string& field, const std::string& value) {
    return redis::Command{"HSET", key, field, value};
}

// A login that sees only the service's keys ("twc:") and the positioning product's ("tarnmoss:"),
// and the product's binding of device 9002.
std::vector<redis::Command> confined_login_setup() {
    return {
        {"ACL", "SETUSER", "confined", "on", ">secret", "resetkeys", "~twc:*", "~tarnmoss:*", "+@all"},
        hset("tarnmoss:binding", "9002", "u9002"),
        hset("tarnmoss:user", "u9002", "{}"),
    };
}

class PositionProcess : public ::testing::Test {
protected:
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis_uri_);
        prefix_ = unique_name("twc_state_it");
        pool_ = std::make_unique<redis::Pool>(redis_uri_, prefix_);
        stores_.redis = pool_.get();
        stores_.binding_table = prefix_ + "_binding";
        stores_.user_table = prefix_ + "_user";
        stores_.users = &users_;
    }

    void bind(std::uint64_t mac, const std::string& user, const std::optional<std::string>& user_json) {
        auto done = runner_.run([&]() -> asio::awaitable<Result<void>> {
            auto conn = co_await redis::get_connection(*pool_);
            if (!conn) co_return std::move(conn).error();
            auto a = co_await redis::run_command(*conn, hset(stores_.binding_table, std::to_string(mac), user));
            if (!a) co_return std::move(a).error();
            if (user_json) {
                auto b = co_await redis::run_command(*conn, hset(stores_.user_table, user, *user_json));
                if (!b) co_return std::move(b).error();
            }
            co_return Result<void>();
        });
        ASSERT_TRUE(done.ok()) << done.error().chain();
    }

    std::optional<std::string> cached_text(std::uint64_t mac) {
        const std::string field = std::to_string(mac);  // outlives the lazily started operation
        auto text = runner_.run([&]() { return redis::hget(*pool_, "cache", field); });
        EXPECT_TRUE(text.ok());
        return text.ok() ? *text : std::nullopt;
    }

    void set_cached_text(std::uint64_t mac, const std::string& text) {
        const std::string field = std::to_string(mac);
        auto done = runner_.run([&]() { return redis::hset(*pool_, "cache", field, text); });
        ASSERT_TRUE(done.ok());
    }

    Update update(PositionData item) {
        return runner_.run([&]() { return update_device_state(stores_, item); });
    }

    test::Runner runner_;  // before the pool: sockets go before their io_context
    std::string redis_uri_;
    std::string prefix_;
    std::unique_ptr<redis::Pool> pool_;
    DeviceUsers users_;
    StateStores stores_;
};

TEST_F(PositionProcess, FenceChangeStoresOneRowAndUpdatesTheCache) {
    std::string ch_uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", ch_uri);
    // The endpoint URI with a database of this test's own.
    const std::string db = unique_name("twc_state_it");
    const auto slash = ch_uri.find('/', ch_uri.find("://") + 3);
    const std::string uri = ch_uri.substr(0, slash) + "/" + db;
    auto client = runner_.run([&]() { return clickhouse::connect_clickhouse(uri); });
    ASSERT_TRUE(client.ok()) << client.error().chain();
    // The writers' task runs while the runner does.
    auto writers = start_switch_writers(runner_.io().get_executor(), *client);
    stores_.switches = writers.get();

    bind(7001, "worker-1", R"({"name":"W","group":"night"})");
    const std::int64_t t0 = now_ms();

    auto first = update(report(7001, t0, 1, 3));
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_FALSE(first->has_value()) << "a new device runs no checks";
    auto baseline = json::from_json<Position>(cached_text(7001).value_or(""));
    ASSERT_TRUE(baseline.ok());
    EXPECT_EQ(baseline->fence, 3);
    EXPECT_EQ(baseline->battery, 100);
    EXPECT_EQ(baseline->group, std::optional<std::string>("night"));

    log::Filter info;
    info.base = log::Level::info;
    log::install(info, false);
    testing::internal::CaptureStdout();
    auto second = update(report(7001, t0 + 1000, 1, 5));
    const std::string before_drain = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(before_drain.find("Inserted fence switch"), std::string::npos) << "the update does not wait for it";
    testing::internal::CaptureStdout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto left = runner_.run([&]() { return writers->drain(deadline); });
    const std::string lines = before_drain + testing::internal::GetCapturedStdout();
    EXPECT_EQ(left, 0u);
    EXPECT_NE(lines.find("INFO tarnwick::switch: Inserted fence switch\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("area switch"), std::string::npos) << lines;
    EXPECT_NE(lines.find(">>> cache_sos_btn: 0, cache_sos_fall: 0, sos_btn: 0, sos_fall: 0\n"), std::string::npos)
        << lines;
    ASSERT_TRUE(second->has_value());
    const PositionUpdate& u = **second;
    EXPECT_TRUE(u.changes.fence_changed);
    EXPECT_TRUE(u.changes.battery_changed);
    EXPECT_FALSE(u.changes.sos_btn_raised);
    EXPECT_EQ(u.position.prev_fence, std::optional<std::uint16_t>(3));

    auto stored = json::from_json<Position>(cached_text(7001).value_or(""));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(json::to_json(*stored), json::to_json(u.position));

    auto fences = runner_.run([&]() { return client->fetch_all<FenceSwitch>("SELECT * FROM fence_switches"); });
    ASSERT_TRUE(fences.ok()) << fences.error().chain();
    ASSERT_EQ(fences->size(), 1u);
    EXPECT_EQ(fences->at(0).user_id, "worker-1");
    EXPECT_EQ(fences->at(0).fence, 5);
    EXPECT_EQ(fences->at(0).ts, t0 + 1000);
    auto areas = runner_.run([&]() { return client->fetch_all<AreaSwitch>("SELECT * FROM area_switches"); });
    ASSERT_TRUE(areas.ok()) << areas.error().chain();
    EXPECT_TRUE(areas->empty());
}

TEST_F(PositionProcess, LookupFailures) {
    bind(7101, "worker-nojson", "not json");
    bind(7102, "worker-nouser", std::nullopt);
    bind(7103, "worker-numgroup", R"({"group":5})");
    struct Case {
        std::uint64_t mac;
        bool ok;
        std::string error;                 // the start of the error text
        std::optional<std::string> group;  // of the stored state
    };
    const Case cases[] = {
        {7100, false, "user not found", std::nullopt},
        {7101, false, "expected", std::nullopt},
        {7102, true, "", std::nullopt},
        {7103, true, "", std::nullopt},
    };
    // Each device twice: first with no user learnt for it, then with the user of its binding read
    // beside the binding; the same replies give the same outcome either way.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("device {}, pass {}", c.mac, pass));
            auto r = update(report(c.mac, now_ms(), 1, 1));
            ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().chain());
            if (!c.ok) {
                EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
                EXPECT_FALSE(cached_text(c.mac).has_value()) << "nothing stored for a failed item";
            } else {
                auto stored = json::from_json<Position>(cached_text(c.mac).value_or(""));
                ASSERT_TRUE(stored.ok());
                EXPECT_EQ(stored->group, c.group);
            }
        }
    }
    EXPECT_EQ(users_.find(7100), std::nullopt) << "no user learnt for an unbound device";
    EXPECT_EQ(users_.find(7101), std::optional<std::string>("worker-nojson"));
}

TEST_F(PositionProcess, UnreadableCacheEntryStartsAfresh) {
    bind(7201, "worker-2", std::nullopt);
    set_cached_text(7201, R"({"user":"worker-2","mac":)");
    auto r = update(report(7201, now_ms(), 4, 6));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_FALSE(r->has_value());
    auto stored = json::from_json<Position>(cached_text(7201).value_or(""));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->fence, 6);
    EXPECT_EQ(stored->battery, 100);

    // The next report is an ordinary known-device report again.
    auto next = update(report(7201, now_ms(), 4, 6));
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->has_value());
}

TEST_F(PositionProcess, NoClickHouseClientStillUpdatesTheState) {
    bind(7301, "worker-3", std::nullopt);
    ASSERT_TRUE(update(report(7301, now_ms(), 1, 1)).ok());
    auto r = update(report(7301, now_ms(), 2, 2));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(r->has_value());
    auto stored = json::from_json<Position>(cached_text(7301).value_or(""));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->area, 2);
    EXPECT_EQ(stored->prev_area, std::optional<std::uint16_t>(1));
}

// The state is written back into the field it was read from. An entry whose own `mac` names
// another device (written by someone else) must not make the report overwrite that device.
TEST_F(PositionProcess, WriteBackGoesToTheReportsField) {
    bind(7401, "worker-4", std::nullopt);
    ASSERT_TRUE(update(report(7401, now_ms(), 1, 1)).ok());
    auto entry = json::from_json<Position>(cached_text(7401).value_or(""));
    ASSERT_TRUE(entry.ok());
    entry->mac = 7402;
    set_cached_text(7401, json::to_json(*entry));

    auto r = update(report(7401, now_ms(), 2, 2));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(r->has_value());
    auto stored = json::from_json<Position>(cached_text(7401).value_or(""));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->area, 2);
    EXPECT_EQ(stored->prev_area, std::optional<std::uint16_t>(1));
    EXPECT_FALSE(cached_text(7402).has_value()) << "another device's field was written";
}

// The server's count of reads from its clients: one per round trip of a client that writes each
// pipeline at once, plus one for this INFO itself.
asio::awaitable<Result<long>> reads_processed(redis::PooledConnection& conn) {
    redis::Command info{"INFO", "stats"};
    auto text = co_await redis::run_command<std::optional<std::string>>(conn, info);
    if (!text) co_return std::move(text).error();
    const std::string& t = text->value_or("");
    auto at = t.find("total_reads_processed:");
    if (at == std::string::npos) co_return Error("no total_reads_processed in INFO stats");
    co_return std::stol(t.substr(at + 22));
}

// What one known-device report costs Redis: the two lookups and the cache read as plain HGETs in
// one round trip and the state write as a single script call by digest (its body is sent once,
// not per report). Commands run by the script count under their own names and are not looked at.
TEST(PositionProcessRedis, KnownDeviceReportSendsFourCheapCommandsInTwoRoundTrips) {
    test::PrivateBackend server("redis");  // its own server: every read it makes is ours
    test::Runner runner;
    redis::Pool pool(server.get("TWC_TEST_REDIS_URI"), "twc");
    DeviceUsers users;
    StateStores stores{&pool, "b", "u", nullptr, &users};
    constexpr int REPORTS = 25;
    long trips = 0;
    auto stats = runner.run([&]() -> asio::awaitable<Result<std::string>> {
        auto conn = co_await redis::get_connection(pool);
        if (!conn) co_return std::move(conn).error();
        if (auto b = co_await redis::run_command(*conn, hset("b", "9001", "u1")); !b) co_return std::move(b).error();
        for (int i = 0; i < 2; ++i)  // the device's first state, then one known report
            if (auto r = co_await update_device_state(stores, report(9001, now_ms(), 1, 1)); !r)
                co_return std::move(r).error();
        redis::Command reset{"CONFIG", "RESETSTAT"};
        if (auto z = co_await redis::run_command(*conn, reset); !z) co_return std::move(z).error();
        auto reads_before = co_await reads_processed(*conn);
        if (!reads_before) co_return std::move(reads_before).error();
        for (int i = 0; i < REPORTS; ++i)
            if (auto r = co_await update_device_state(stores, report(9001, now_ms(), 1 + i % 2, 1)); !r)
                co_return std::move(r).error();
        auto reads_after = co_await reads_processed(*conn);
        if (!reads_after) co_return std::move(reads_after).error();
        trips = *reads_after - *reads_before - 1;
        redis::Command info{"INFO", "commandstats"};
        auto text = co_await redis::run_command<std::optional<std::string>>(*conn, info);
        if (!text) co_return std::move(text).error();
        co_return text->value_or("");
    });
    ASSERT_TRUE(stats.ok()) << stats.error().chain();
    auto calls = [&](const std::string& command) -> long {
        auto at = stats->find("cmdstat_" + command + ":calls=");
        if (at == std::string::npos) return 0;
        return std::stol(stats->substr(at + command.size() + 15));
    };
    EXPECT_EQ(trips, 2 * REPORTS);
    EXPECT_EQ(calls("hget"), 3 * REPORTS) << *stats;
    if (calls("hexpire") > 0) {  // a server with per-field expiry: HSET and HEXPIRE, pipelined
        EXPECT_EQ(calls("hexpire"), REPORTS) << *stats;
        EXPECT_EQ(calls("evalsha") + calls("eval"), 0) << *stats;
    } else {
        EXPECT_EQ(calls("evalsha"), REPORTS) << *stats;
        EXPECT_EQ(calls("eval"), 0) << *stats;
    }
}

// The user read beside the binding is the user of the device's last report. When the binding names
// another user, or none, that reply is not used: the bound user is read in a round trip of its own,
// exactly as without the guess, and the state takes the bound user and group.
TEST(PositionProcessRedis, RebindingReadsTheBoundUser) {
    test::PrivateBackend server("redis");
    test::Runner runner;
    redis::Pool pool(server.get("TWC_TEST_REDIS_URI"), "twc");
    DeviceUsers users;
    StateStores stores{&pool, "b", "u", nullptr, &users};
    struct Case {
        const char* name;
        std::optional<std::string> bound;  // the binding before the report; nothing: removed
        long trips;
        std::string error;  // empty: the report succeeds with
        std::string user;
        std::optional<std::string> group;
    };
    const Case cases[] = {
        {"first report", "u1", 3, "", "u1", "g1"},
        {"known device", "u1", 2, "", "u1", "g1"},
        {"rebound", "u2", 3, "", "u2", "g2"},
        {"rebound, then known", "u2", 2, "", "u2", "g2"},
        {"bound to a user without an entry", "u3", 3, "", "u3", std::nullopt},
        {"binding removed", std::nullopt, 1, "user not found", "", std::nullopt},
        {"bound again", "u1", 3, "", "u1", "g1"},
    };
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await redis::get_connection(pool);
        CO_ASSERT_TRUE(conn.ok());
        CO_ASSERT_TRUE((co_await redis::run_command(*conn, hset("u", "u1", R"({"group":"g1"})"))).ok());
        CO_ASSERT_TRUE((co_await redis::run_command(*conn, hset("u", "u2", R"({"group":"g2"})"))).ok());
        // Another device first: the connection, the server's features and the write's script are
        // then in place, and every case counts the reads of its report alone.
        CO_ASSERT_TRUE((co_await redis::run_command(*conn, hset("b", "9003", "u1"))).ok());
        CO_ASSERT_TRUE((co_await update_device_state(stores, report(9003, now_ms(), 1, 1))).ok());
        std::int64_t ts = now_ms();
        for (const auto& c : cases) {  // no SCOPED_TRACE: a coroutine may resume on another thread
            redis::Command bind{"HDEL", "b", "9002"};
            if (c.bound) bind = hset("b", "9002", *c.bound);
            CO_ASSERT_TRUE((co_await redis::run_command(*conn, bind)).ok());
            auto before = co_await reads_processed(*conn);
            CO_ASSERT_TRUE(before.ok());
            auto r = co_await update_device_state(stores, report(9002, ++ts, 1, 1));
            auto after = co_await reads_processed(*conn);
            CO_ASSERT_TRUE(after.ok());
            EXPECT_EQ(*after - *before - 1, c.trips) << c.name;
            EXPECT_EQ(users.find(9002), c.bound) << c.name;
            if (!c.error.empty()) {
                CO_ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().message, c.error) << c.name;
                continue;
            }
            CO_ASSERT_TRUE(r.ok());
            auto text = co_await redis::hget(*conn, "cache", "9002");
            CO_ASSERT_TRUE(text.ok() && text->has_value());
            auto stored = json::from_json<Position>(**text);
            CO_ASSERT_TRUE(stored.ok());
            EXPECT_EQ(stored->user, c.user) << c.name;
            EXPECT_EQ(stored->group, c.group) << c.name;
            if (r->has_value()) {
                EXPECT_EQ((*r)->position.user, c.user) << c.name;
            }
        }
    });
}

// An installation whose Redis login an ACL confines to the service's prefix and the positioning
// product's keys: a device's first report stores its state, the next one finds it.
TEST(PositionProcessRedis, LoginConfinedToThePrefixKeepsTheState) {
    test::PrivateBackend server("redis");
    test::Runner runner;
    const std::string uri = server.get("TWC_TEST_REDIS_URI");
    redis::Pool admin(uri, "twc");
    auto seeded = runner.run([&]() -> asio::awaitable<Result<void>> {
        auto conn = co_await redis::get_connection(admin);
        if (!conn) co_return std::move(conn).error();
        for (const auto& command : confined_login_setup()) {
            auto done = co_await redis::run_command(*conn, command);
            if (!done) co_return std::move(done).error();
        }
        co_return Result<void>();
    });
    ASSERT_TRUE(seeded.ok()) << seeded.error().chain();
    redis::Pool pool("redis://confined:secret@" + uri.substr(uri.find("://") + 3), "twc");
    StateStores stores{&pool, "tarnmoss:binding", "tarnmoss:user", nullptr};
    auto first = runner.run([&]() { return update_device_state(stores, report(9002, now_ms(), 1, 1)); });
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_FALSE(first->has_value());
    auto second = runner.run([&]() { return update_device_state(stores, report(9002, now_ms(), 2, 1)); });
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_TRUE(second->has_value()) << "the first state was not stored";
}

TEST(PositionProcessRedis, UnreachableRedisFailsTheItem) {
    test::Runner runner;
    redis::Pool pool("redis://127.0.0.1:1", "twc");
    StateStores stores{&pool, "b", "u", nullptr};
    auto r = runner.run([&]() { return update_device_state(stores, report(1, 0, 1, 1)); });
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace tarnwick
