// Checks of the prefixed hash operations and the field lifetimes that the single-server and the
// cluster tests both run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/retention.hpp"
#include "run_async.hpp"

namespace tarnwick::redis::checks {

namespace asio = boost::asio;

template <class... A>
Command cmd(A&&... a) {
    return Command{std::string(std::forward<A>(a))...};
}

// A failed result reports its error.
template <class T>
bool succeeded(const Result<T>& r) {
    if (!r.ok()) ADD_FAILURE() << r.error().chain();
    return r.ok();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// The server's clock in milliseconds, the clock the lifetimes are kept in.
inline asio::awaitable<std::int64_t> server_millis(PooledConnection& conn) {
    auto t = co_await run_command(conn, cmd("TIME"));
    if (!t || t->elements.size() != 2) {
        ADD_FAILURE() << "TIME failed";
        co_return 0;
    }
    co_return std::stoll(t->elements[0].text) * 1000 + std::stoll(t->elements[1].text) / 1000;
}

// Every operation on one hash; the caller chooses the connection's state.
inline asio::awaitable<void> every_operation(PooledConnection& conn, const std::string& name) {
    CO_ASSERT_TRUE(succeeded(co_await del(conn, name)));
    auto none = co_await hget(conn, name, "f");
    CO_ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    CO_ASSERT_TRUE(succeeded(co_await hset(conn, name, "f", "v")));
    CO_ASSERT_TRUE(succeeded(co_await hset(conn, name, "n", std::int64_t{42})));
    auto n = co_await hget_i64(conn, name, "n");
    CO_ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, std::optional<std::int64_t>(42));
    auto written_ex = co_await hset_ex(conn, name, 7, "{}", 604800);
    CO_ASSERT_TRUE(succeeded(written_ex));
    auto opened = co_await hset_unless_within(conn, name, "n", 50, 10);  // 42 + 10 > 50: within
    CO_ASSERT_TRUE(opened.ok());
    EXPECT_FALSE(*opened);
    opened = co_await hset_unless_within(conn, name, "n", 52, 10);
    CO_ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(*opened);
    CO_ASSERT_TRUE(succeeded(co_await hdel(conn, name, "f")));
    auto all = co_await hgetall(conn, name);
    CO_ASSERT_TRUE(succeeded(all));
    const FieldValues written{{"n", "52"}, {"7", "{}"}};
    EXPECT_EQ(*all, written);
    const FieldValues rules{{"r1", "{\"id\":\"r1\"}"}, {"r2", "{\"id\":\"r2\"}"}};
    CO_ASSERT_TRUE(succeeded(co_await replace_hash(conn, name, rules)));
    all = co_await hgetall(conn, name);
    CO_ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, rules);
    CO_ASSERT_TRUE(succeeded(co_await del(conn, name)));
}

// A whole-hash read (the collective checks' read of the device cache) leaves out a field whose
// lifetime has ended, also before any sweep took it away.
inline asio::awaitable<void> due_field_is_not_read(Pool& pool) {
    auto conn = co_await pool.get_connection();
    CO_ASSERT_TRUE(conn.ok());
    const std::string key = pool.key("cache");
    CO_ASSERT_TRUE(succeeded(co_await del(*conn, "cache")));
    CO_ASSERT_TRUE(succeeded(co_await hset_ex(*conn, "cache", 1, "live", 604800)));
    CO_ASSERT_TRUE(succeeded(co_await hset_ex(*conn, "cache", 2, "due", 604800)));
    const std::int64_t now = co_await server_millis(*conn);
    CO_ASSERT_TRUE(
        succeeded(co_await run_command(*conn, cmd("ZADD", retention_key(key), std::to_string(now - 72'000), "2"))));
    auto all = co_await hgetall(*conn, "cache");
    CO_ASSERT_TRUE(succeeded(all));
    EXPECT_EQ(*all, (FieldValues{{"1", "live"}}));
    CO_ASSERT_TRUE(succeeded(co_await del(*conn, "cache")));
}

// Outside the coroutine: GCC 12 cannot build an initializer list in one.
inline std::vector<Command> left_behind(const std::string& key, const std::string& earlier,
                                        const std::string& companion, std::int64_t now) {
    auto at = [&](std::int64_t offset) { return std::to_string(now + offset); };
    return {
        cmd("HSET", key, "1", "day-old", "2", "live", "3", "due", "4", "soon"),
        cmd("ZADD", companion, at(-72'000), "3", at(1'000), "4", at(600'000), "2"),
        cmd("ZADD", earlier, at(-86'400'000), "1", at(3'600'000), "2"),
    };
}

// What a stopped service left behind: states in the cache with lifetimes in the set an earlier
// build named and in the current one, some of them already due. The start-up sweep takes the
// earlier set over (the later of two lifetimes wins), removes what is due at once, and goes on
// sweeping without a single write of this process. `pool` sweeps every 300 ms. A login that
// cannot reach the earlier set (it lies outside the prefix) never wrote one: its lifetimes are
// then left in the current set.
inline asio::awaitable<void> start_up_sweep(Pool& pool, bool earlier_reachable = true) {
    auto conn = co_await pool.get_connection();
    CO_ASSERT_TRUE(conn.ok());
    const std::string key = pool.key("cache");
    const std::string earlier = earlier_retention_key(key);
    const std::string companion = retention_key(key);
    CO_ASSERT_TRUE(succeeded(co_await del(*conn, "cache")));
    if (earlier_reachable) CO_ASSERT_TRUE(succeeded(co_await run_command(*conn, cmd("DEL", earlier))));
    const std::int64_t now = co_await server_millis(*conn);
    auto at = [&](std::int64_t offset) { return std::to_string(now + offset); };
    for (const auto& c : left_behind(key, earlier_reachable ? earlier : companion, companion, now))
        CO_ASSERT_TRUE(succeeded(co_await run_command(*conn, c)));

    auto started = co_await start_retention_sweep(pool, std::vector<std::string>(1, "cache"));
    CO_ASSERT_TRUE(succeeded(started));
    auto raw_all = [&]() { return run_command<FieldValues>(*conn, cmd("HGETALL", key)); };
    auto all = co_await raw_all();
    CO_ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, (FieldValues{{"2", "live"}, {"4", "soon"}})) << key;
    auto score = co_await run_command<OptText>(*conn, cmd("ZSCORE", companion, "2"));
    CO_ASSERT_TRUE(score.ok());
    EXPECT_EQ(score->value_or(""), at(3'600'000)) << key;
    if (earlier != companion && earlier_reachable) {
        auto exists = co_await run_command(*conn, cmd("EXISTS", earlier));
        CO_ASSERT_TRUE(exists.ok());
        EXPECT_EQ(exists->integer, 0) << earlier;
    }

    co_await sleep_for(std::chrono::milliseconds(1'700));
    all = co_await raw_all();
    CO_ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, (FieldValues{{"2", "live"}})) << key;
    CO_ASSERT_TRUE(succeeded(co_await del(*conn, "cache")));
}

}  // namespace tarnwick::redis::checks
