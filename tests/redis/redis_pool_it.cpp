// The pool and the prefixed hash operations against a real Redis server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backends.hpp"
#include "hash_checks.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/retention.hpp"
#include "run_async.hpp"

namespace tarnwick::redis {
namespace {

namespace asio = boost::asio;

std::string with_protocol(const std::string& uri, const std::string& protocol) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "protocol=" + protocol;
}

using checks::cmd;
using checks::sleep_for;

// Raw access for checks: the exact key on the server, no prefix.
asio::awaitable<Result<resp::Value>> raw(Pool& pool, Command cmd) {
    auto conn = co_await pool.get_connection();
    if (!conn) co_return std::move(conn).error();
    co_return co_await run_command(*conn, std::move(cmd));
}

class RedisPoolIt : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri_); }
    std::string uri() const { return with_protocol(uri_, GetParam()); }
    std::string uri_;
};

TEST_P(RedisPoolIt, EveryOperationAbsentVersusEmptyAndIntegerErrors) {
    test::Runner runner;
    Pool pool(uri(), "it-ops-" + GetParam());
    runner.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await del(pool, "h")).ok());
        auto missing_hash = co_await hget(pool, "h", "f");
        CO_ASSERT_TRUE(missing_hash.ok());
        EXPECT_FALSE(missing_hash->has_value());
        auto empty_all = co_await hgetall(pool, "h");
        CO_ASSERT_TRUE(empty_all.ok());
        EXPECT_TRUE(empty_all->empty());

        EXPECT_TRUE((co_await hset(pool, "h", "empty", "")).ok());
        EXPECT_TRUE((co_await hset(pool, "h", "n", std::int64_t{-9223372036854775807 - 1})).ok());
        EXPECT_TRUE((co_await hset(pool, "h", "text", "{\"a\":\"b c\"}\r\n\x01")).ok());
        EXPECT_TRUE((co_await hset(pool, "h", "big", "9223372036854775808")).ok());

        auto empty = co_await hget(pool, "h", "empty");
        CO_ASSERT_TRUE(empty.ok());
        CO_ASSERT_TRUE(empty->has_value());  // present but empty is not absent
        EXPECT_EQ(**empty, "");
        auto missing_field = co_await hget(pool, "h", "nope");
        CO_ASSERT_TRUE(missing_field.ok());
        EXPECT_FALSE(missing_field->has_value());

        struct IntCase {
            const char* field;
            bool ok;
            std::optional<std::int64_t> want;
        };
        for (const auto& c : std::vector<IntCase>{{"n", true, INT64_MIN},
                                                  {"nope", true, std::nullopt},
                                                  {"text", false, std::nullopt},
                                                  {"empty", false, std::nullopt},
                                                  {"big", false, std::nullopt}}) {
            auto v = co_await hget_i64(pool, "h", c.field);
            EXPECT_EQ(v.ok(), c.ok) << c.field;
            if (v.ok()) {
                EXPECT_EQ(*v, c.want) << c.field;
            }
        }
        auto text = co_await hget(pool, "h", "text");
        CO_ASSERT_TRUE(text.ok());
        EXPECT_EQ(text->value_or("?"), "{\"a\":\"b c\"}\r\n\x01");

        EXPECT_TRUE((co_await hdel(pool, "h", "empty")).ok());
        EXPECT_TRUE((co_await hdel(pool, "h", "never-there")).ok());
        auto all = co_await hgetall(pool, "h");
        CO_ASSERT_TRUE(all.ok());
        FieldValues want{
            {"n", "-9223372036854775808"}, {"text", "{\"a\":\"b c\"}\r\n\x01"}, {"big", "9223372036854775808"}};
        EXPECT_EQ(*all, want);  // small hashes list fields in insertion order

        const FieldValues replacement{{"r2", "two"}, {"r1", "one"}};
        EXPECT_TRUE((co_await replace_hash(pool, "h", replacement)).ok());
        all = co_await hgetall(pool, "h");
        CO_ASSERT_TRUE(all.ok());
        EXPECT_EQ(*all, replacement);
        const FieldValues nothing;
        EXPECT_TRUE((co_await replace_hash(pool, "h", nothing)).ok());
        auto exists = co_await raw(pool, cmd("EXISTS", pool.prefix() + ":h"));
        CO_ASSERT_TRUE(exists.ok());
        EXPECT_EQ(exists->integer, 0);

        // A command the server refuses fails that operation only; the connection stays usable.
        EXPECT_TRUE((co_await raw(pool, cmd("SET", pool.prefix() + ":str", "x"))).ok());
        auto wrong = co_await hget(pool, "str", "f");
        CO_ASSERT_FALSE(wrong.ok());
        EXPECT_NE(wrong.error().message.find("WRONGTYPE"), std::string::npos) << wrong.error().message;
        EXPECT_TRUE((co_await del(pool, "str")).ok());
        EXPECT_TRUE((co_await del(pool, "h")).ok());
        EXPECT_EQ(pool.open_connections(), 1u);  // one command at a time: one connection reused
    });
}

TEST_P(RedisPoolIt, PrefixesAndUnprefixedHashes) {
    test::Runner runner;
    struct Case {
        std::string prefix;
        std::string alarm_key;
    };
    // The service's real key names: on a server of this test's own, not the shared one.
    test::PrivateBackend server("redis");
    const std::string own_uri = with_protocol(server.get("TWC_TEST_REDIS_URI"), GetParam());
    for (const auto& c : std::vector<Case>{{"tarnwick", "tarnwick:alarm"}, {"site7", "site7:alarm"}, {"", ":alarm"}}) {
        Pool pool(own_uri, c.prefix);
        runner.run([&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE((co_await hset(pool, "alarm", "r1", "{}")).ok());
            auto got = co_await raw(pool, cmd("HGET", c.alarm_key, "r1"));
            CO_ASSERT_TRUE(got.ok());
            EXPECT_EQ(got->text, "{}") << c.alarm_key;
            CO_ASSERT_TRUE((co_await del(pool, "alarm")).ok());

            // The positioning product's hashes: plain HGET on exactly the configured name.
            CO_ASSERT_TRUE((co_await raw(pool, cmd("HSET", "it-tarnmoss:binding_reverse", "17", "u9"))).ok());
            auto conn = co_await pool.get_connection();
            CO_ASSERT_TRUE(conn.ok());
            auto user = co_await run_command<std::optional<std::string>>(
                *conn, cmd("HGET", "it-tarnmoss:binding_reverse", "17"));
            CO_ASSERT_TRUE(user.ok());
            EXPECT_EQ(user->value_or("?"), "u9");
            auto none = co_await run_command<std::optional<std::string>>(*conn, cmd("HGET", "it-tarnmoss:user", "u9"));
            CO_ASSERT_TRUE(none.ok());
            EXPECT_FALSE(none->has_value());
            (void)co_await run_command(*conn, cmd("DEL", "it-tarnmoss:binding_reverse"));
        });
    }
}

TEST_P(RedisPoolIt, PipelineKeepsOrderAndPerCommandErrors) {
    test::Runner runner;
    Pool pool(uri(), "it-pipe-" + GetParam());
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await pool.get_connection();
        CO_ASSERT_TRUE(conn.ok());
        CO_ASSERT_TRUE((co_await hset(*conn, "p", "a", "1")).ok());
        std::vector<Command> cmds;
        cmds.push_back(hget_command(*conn, "p", "a"));
        cmds.push_back(cmd("NOSUCHCOMMAND"));
        cmds.push_back(hget_command(*conn, "p", "zz"));
        cmds.push_back(hset_command(*conn, "p", "b", "2"));
        cmds.push_back(hget_command(*conn, "p", "b"));
        auto replies = co_await pipeline(*conn, cmds);
        CO_ASSERT_TRUE(replies.ok());
        CO_ASSERT_EQ(replies->size(), 5u);
        EXPECT_EQ(from_reply<OptText>((*replies)[0])->value_or("?"), "1");
        EXPECT_FALSE(from_reply<OptText>((*replies)[1]).ok());
        EXPECT_FALSE(from_reply<OptText>((*replies)[2])->has_value());
        EXPECT_TRUE(from_reply<resp::Value>((*replies)[3]).ok());
        EXPECT_EQ(from_reply<OptText>((*replies)[4])->value_or("?"), "2");
        CO_ASSERT_TRUE((co_await del(*conn, "p")).ok());
    });
}

TEST_P(RedisPoolIt, FieldLifetimeExpiresOnlyThatField) {
    test::Runner runner;
    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::milliseconds(100);
    Pool pool(uri(), "it-ttl-" + GetParam(), settings);
    runner.run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE((co_await del(pool, "cache")).ok());
        CO_ASSERT_TRUE((co_await hset_ex(pool, "cache", 1, "{\"short\":1}", 1)).ok());
        CO_ASSERT_TRUE((co_await hset_ex(pool, "cache", 2, "{\"long\":1}", 604800)).ok());
        CO_ASSERT_TRUE((co_await hset_ex(pool, "cache", 3, "{\"renewed\":1}", 1)).ok());
        co_await sleep_for(std::chrono::milliseconds(600));
        CO_ASSERT_TRUE((co_await hset_ex(pool, "cache", 3, "{\"renewed\":2}", 2)).ok());  // starts again
        auto all = co_await hgetall(pool, "cache");
        CO_ASSERT_TRUE(all.ok());
        EXPECT_EQ(all->size(), 3u);  // exactly one field per device, nothing else in the hash
        co_await sleep_for(std::chrono::milliseconds(1400));
        all = co_await hgetall(pool, "cache");
        CO_ASSERT_TRUE(all.ok());
        EXPECT_EQ(*all, (FieldValues{{"2", "{\"long\":1}"}, {"3", "{\"renewed\":2}"}}));
        auto ttl = co_await raw(pool, cmd("TTL", pool.prefix() + ":cache"));
        CO_ASSERT_TRUE(ttl.ok());
        EXPECT_EQ(ttl->integer, -1);  // the hash itself never expires
        co_await sleep_for(std::chrono::milliseconds(1200));
        all = co_await hgetall(pool, "cache");
        CO_ASSERT_TRUE(all.ok());
        EXPECT_EQ(*all, (FieldValues{{"2", "{\"long\":1}"}}));
        CO_ASSERT_TRUE((co_await del(pool, "cache")).ok());
        (void)co_await raw(pool, cmd("DEL", retention_key(pool.prefix() + ":cache")));
    });
}

// A field that had a lifetime and is then written, deleted or replaced by the plain operations
// loses the lifetime, as HSET/HDEL/DEL do on servers with native field expiry: the sweep must
// not take a value written without one, and no stale lifetime may wait for a later write.
TEST_P(RedisPoolIt, PlainWritesDropAFieldsLifetime) {
    test::Runner runner;
    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::milliseconds(100);
    Pool pool(uri(), "it-plain-" + GetParam(), settings);
    using Op = std::function<asio::awaitable<Result<void>>(Pool&)>;
    const FieldValues replacement{{"1", "new"}, {"3", "three"}};  // outlives the lazily started operation
    struct Case {
        const char* name;
        Op op;
        FieldValues want;  // the hash after the old lifetime has run out
    };
    const std::vector<Case> cases{
        {"hset text", [](Pool& p) { return hset(p, "c", "1", "plain"); }, {{"1", "plain"}, {"2", "kept"}}},
        {"hset integer", [](Pool& p) { return hset(p, "c", "1", std::int64_t{5}); }, {{"1", "5"}, {"2", "kept"}}},
        {"hdel, then hset",
         [](Pool& p) -> asio::awaitable<Result<void>> {
             if (auto d = co_await hdel(p, "c", "1"); !d) co_return d;
             co_return co_await hset(p, "c", "1", "again");
         },
         {{"2", "kept"}, {"1", "again"}}},
        {"del, then hset",
         [](Pool& p) -> asio::awaitable<Result<void>> {
             if (auto d = co_await del(p, "c"); !d) co_return d;
             co_return co_await hset(p, "c", "1", "again");
         },
         {{"1", "again"}}},
        {"replace", [&](Pool& p) { return replace_hash(p, "c", replacement); }, {{"1", "new"}, {"3", "three"}}},
    };
    runner.run([&]() -> asio::awaitable<void> {
        const std::string companion = retention_key(pool.prefix() + ":c");
        for (const auto& c : cases) {  // no SCOPED_TRACE: a coroutine may resume on another thread
            CO_ASSERT_TRUE((co_await del(pool, "c")).ok());
            (void)co_await raw(pool, cmd("DEL", companion));
            CO_ASSERT_TRUE((co_await hset_ex(pool, "c", 1, "short", 1)).ok());
            CO_ASSERT_TRUE((co_await hset(pool, "c", "2", "kept")).ok());
            CO_ASSERT_TRUE((co_await c.op(pool)).ok());
            auto left = co_await raw(pool, cmd("ZSCORE", companion, "1"));
            CO_ASSERT_TRUE(left.ok());
            EXPECT_TRUE(left->is_null()) << c.name << ": the field's old lifetime is still recorded";
            co_await sleep_for(std::chrono::milliseconds(1300));
            auto all = co_await hgetall(pool, "c");
            CO_ASSERT_TRUE(all.ok());
            EXPECT_EQ(*all, c.want) << c.name;
        }
        CO_ASSERT_TRUE((co_await del(pool, "c")).ok());
        auto exists = co_await raw(pool, cmd("EXISTS", companion));
        CO_ASSERT_TRUE(exists.ok());
        EXPECT_EQ(exists->integer, 0);  // deleting the hash deletes its lifetimes
    });
}

// The commands clients sent since the last SLOWLOG RESET that name `key`, on a server that logs
// every command (commands run by a script are logged too, with the address "?:0": left out).
asio::awaitable<Result<std::vector<std::string>>> sent_naming(Pool& pool, const std::string& key) {
    auto log = co_await raw(pool, cmd("SLOWLOG", "GET", "1000"));
    if (!log) co_return std::move(log).error();
    std::vector<std::string> out;
    for (const auto& entry : log->elements) {
        if (entry.elements.size() < 5 || entry.elements[4].text == "?:0") continue;
        const auto& args = entry.elements[3].elements;
        for (const auto& a : args)
            if (a.text == key && !args.empty()) {
                out.insert(out.begin(), args[0].text);  // the log lists the newest first
                break;
            }
    }
    co_return out;
}

// The repeat-window write: the server decides in one script call where it compares exactly;
// beyond that (huge windows, stored values it cannot read as short decimals) the client decides,
// with the same result.
TEST_P(RedisPoolIt, WindowWriteDecidesExactlyInOneCall) {
    test::PrivateBackend server("redis");  // its own server: every command is logged and counted
    test::Runner runner;
    Pool pool(with_protocol(server.get("TWC_TEST_REDIS_URI"), GetParam()), "it-window");
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    const std::int64_t t = 1'797'000'000'000;
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::int64_t time, window;
        Result<bool> want;              // written / within / the error
        std::vector<std::string> sent;  // the commands it takes
    };
    using S = std::vector<std::string>;
    const S one{"EVALSHA"};
    const std::vector<Case> cases{
        {"absent", std::nullopt, t, 60000, true, one},
        {"one ms short", std::to_string(t), t + 999, 1000, false, one},
        {"exactly elapsed", std::to_string(t), t + 1000, 1000, true, one},
        {"window 0, same time", std::to_string(t), t, 0, true, one},
        {"negative stored time", "-5", 0, 3, true, one},
        {"negative window", std::to_string(t), t - 10, -20, true, one},
        // Beyond the server's exact range the client reads, compares and writes.
        {"window too large to add", std::to_string(t), t + 5000, MAX, false, S{"HGET"}},
        {"window far below the range", std::to_string(t), t, MIN, true, S{"HGET", "EVALSHA"}},
        {"stored time at the top of the range", std::to_string(MAX), t, 1000, false, one},
        {"stored time of 16 digits", "1000000000000000", 999'999'999'999'999, 1, false, one},
        {"stored time of 16 digits, elapsed", "1000000000000000", 999'999'999'999'999, -2, true,
         S{"EVALSHA", "EVALSHA"}},
        {"stored text", "soon", t, 1000, Error("Redis value `soon` is not a decimal integer"), one},
    };
    runner.run([&]() -> asio::awaitable<void> {
        const std::string key = pool.prefix() + ":w";
        CO_ASSERT_TRUE((co_await raw(pool, cmd("CONFIG", "SET", "slowlog-log-slower-than", "0"))).ok());
        CO_ASSERT_TRUE((co_await raw(pool, cmd("CONFIG", "SET", "slowlog-max-len", "1000"))).ok());
        // The server knows both scripts from here on: no first EVAL in the counts.
        CO_ASSERT_TRUE((co_await hset_unless_within(pool, "w", "warm", t, 0)).ok());
        CO_ASSERT_TRUE((co_await hset(pool, "w", "warm", "x")).ok());
        for (const auto& c : cases) {
            CO_ASSERT_TRUE((co_await del(pool, "w")).ok());
            if (c.stored) CO_ASSERT_TRUE((co_await raw(pool, cmd("HSET", key, "f", *c.stored))).ok());
            CO_ASSERT_TRUE((co_await raw(pool, cmd("SLOWLOG", "RESET"))).ok());
            auto got = co_await hset_unless_within(pool, "w", "f", c.time, c.window);
            auto sent = co_await sent_naming(pool, key);
            CO_ASSERT_TRUE(sent.ok());
            EXPECT_EQ(*sent, c.sent) << c.name;
            auto now = co_await hget(pool, "w", "f");
            CO_ASSERT_TRUE(now.ok());
            if (!c.want) {
                EXPECT_FALSE(got.ok()) << c.name;
                if (!got.ok()) {
                    EXPECT_EQ(got.error().chain(), c.want.error().chain()) << c.name;
                }
                EXPECT_EQ(*now, c.stored) << c.name;
                continue;
            }
            CO_ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, *c.want) << c.name;
            EXPECT_EQ(*now, *c.want ? std::optional<std::string>(std::to_string(c.time)) : c.stored) << c.name;
        }
        // Written over a field that had a lifetime, the field keeps none (as a plain hset).
        const std::string companion = retention_key(key);
        CO_ASSERT_TRUE((co_await del(pool, "w")).ok());
        CO_ASSERT_TRUE((co_await hset_ex(pool, "w", 1, "100", 1)).ok());
        auto opened = co_await hset_unless_within(pool, "w", "1", 200, 50);
        CO_ASSERT_TRUE(opened.ok());
        EXPECT_TRUE(*opened);
        auto left = co_await raw(pool, cmd("ZSCORE", companion, "1"));
        CO_ASSERT_TRUE(left.ok());
        EXPECT_TRUE(left->is_null());
    });
}

// A collective check reads the device cache whole: a state whose lifetime has ended is not among
// what it reads, swept or not. The sweep script may be unknown to the server then.
TEST_P(RedisPoolIt, WholeHashReadLeavesOutDueFields) {
    test::Runner runner;
    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::hours(1);  // no periodic sweep meanwhile
    Pool pool(uri(), test::unique_name("it-due-" + GetParam()), settings);
    runner.run([&]() -> asio::awaitable<void> {
        co_await checks::due_field_is_not_read(pool);
        CO_ASSERT_TRUE((co_await raw(pool, cmd("SCRIPT", "FLUSH"))).ok());
        co_await checks::due_field_is_not_read(pool);
    });
}

TEST_P(RedisPoolIt, StartUpSweepTakesOverEarlierSetsAndRunsWithoutWrites) {
    test::Runner runner;
    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::milliseconds(300);
    const std::string base = test::unique_name("it-start-" + GetParam());
    for (const auto& prefix : {base, "{" + base + "}", base + "}7"}) {
        Pool pool(uri(), prefix, settings);
        runner.run([&]() { return checks::start_up_sweep(pool); });
    }
}

// The lifetime is written before the state: a write that fails leaves no state that would never
// expire (and no state of an item reported as failed).
TEST_P(RedisPoolIt, FailedStateWriteLeavesNoStateWithoutLifetime) {
    test::Runner runner;
    Pool pool(uri(), test::unique_name("it-order-" + GetParam()));
    runner.run([&]() -> asio::awaitable<void> {
        const std::string companion = retention_key(pool.key("cache"));
        CO_ASSERT_TRUE((co_await raw(pool, cmd("SET", companion, "not a sorted set"))).ok());
        auto written = co_await hset_ex(pool, "cache", 5, "state", 604800);
        EXPECT_FALSE(written.ok());
        auto state = co_await hget(pool, "cache", "5");
        CO_ASSERT_TRUE(state.ok());
        EXPECT_FALSE(state->has_value()) << "state written without its lifetime";
        CO_ASSERT_TRUE((co_await del(pool, "cache")).ok());
    });
}

// A login that an ACL confines to the service's prefix (and the positioning product's keys) can
// do everything the service does with its hashes.
TEST_P(RedisPoolIt, LoginConfinedToThePrefixReachesEveryCompanionSet) {
    test::PrivateBackend server("redis");
    test::Runner runner;
    const std::string admin_uri = server.get("TWC_TEST_REDIS_URI");
    const std::string prefix = "tarnwick";
    {
        Pool admin(admin_uri, prefix);
        auto made = runner.run([&]() {
            return raw(admin, cmd("ACL", "SETUSER", "confined", "on", ">secret", "resetkeys", "~" + prefix + ":*",
                                  "~tarnmoss:*", "+@all"));
        });
        ASSERT_TRUE(made.ok()) << made.error().chain();
    }
    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::milliseconds(300);
    Pool pool(with_protocol("redis://confined:secret@" + admin_uri.substr(std::string("redis://").size()), GetParam()),
              prefix, settings);
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await pool.get_connection();
        CO_ASSERT_TRUE(checks::succeeded(conn));
        auto denied = co_await raw(pool, cmd("HSET", "elsewhere:cache", "1", "x"));
        EXPECT_FALSE(denied.ok()) << "the ACL confines nothing";
        co_await checks::every_operation(*conn, "cache");
        co_await checks::every_operation(*conn, "alarm_time_window");
        co_await checks::due_field_is_not_read(pool);
        co_await checks::start_up_sweep(pool, false);
    });
}

INSTANTIATE_TEST_SUITE_P(Protocols, RedisPoolIt, ::testing::Values("resp2", "resp3"));

}  // namespace
}  // namespace tarnwick::redis
