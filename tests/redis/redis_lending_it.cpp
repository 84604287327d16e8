// How the pool lends connections and meets failures, against real Redis servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "backends.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "run_async.hpp"

namespace tarnwick::redis {
namespace {

namespace asio = boost::asio;

// Builds a Command from any mix of string-like arguments by converting each one to std::string.
template <class... A>
Command cmd(A&&... a) {
    // The pack expands in argument order, so the words reach the server in the order they were
    // written.
    return Command{std::string(std::forward<A>(a))...};
}

// Suspends only the calling coroutine, on its own executor, which lets spawned coroutines run
// while a test waits or polls.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// The server's CLIENT ID names the socket behind a lent connection, so equal ids mean the same
// physical connection was lent again.
asio::awaitable<std::int64_t> client_id(PooledConnection& conn) {
    auto id = co_await run_command(conn, cmd("CLIENT", "ID"));
    // A failed command yields -1, which never equals a real, positive id, so the comparisons that
    // follow fail rather than pass by chance.
    co_return id.ok() ? id->integer : -1;
}

TEST(RedisLending, ReusesOldestIdleFirstAndWaitsWhenAllAreLent) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    PoolSettings settings;
    settings.max_connections = 2;
    Pool pool(uri, "it-lend", settings);
    runner.run([&]() -> asio::awaitable<void> {
        std::int64_t first_id = 0, second_id = 0;
        {
            // Nothing is idle yet, so each of these two calls opens a new socket, which reaches
            // the limit of 2.
            auto a = co_await pool.get_connection();
            auto b = co_await pool.get_connection();
            CO_ASSERT_TRUE(a.ok() && b.ok());
            first_id = co_await client_id(*a);
            second_id = co_await client_id(*b);
            EXPECT_NE(first_id, second_id);
            EXPECT_EQ(pool.open_connections(), 2u);

            // Both lent: a third caller waits (no time limit) until one comes back.
            bool third_done = false;
            std::int64_t third_id = 0;
            // The third caller runs detached on the same executor so that this coroutine can go on
            // and give a connection back while that call is still pending.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> {
                    auto c = co_await pool.get_connection();
                    if (c.ok()) third_id = co_await client_id(*c);
                    third_done = true;
                },
                asio::detached);
            // After 300 ms with both connections still lent, the third call must not have
            // finished, because the limit forbids opening a third socket.
            co_await sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(third_done);
            { auto give_back = std::move(*b); }
            // Polls at most 100 times 10 ms, about one second, for the waiter to be handed the
            // connection that `b` gave back.
            for (int i = 0; i < 100 && !third_done; ++i) co_await sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(third_done);
            // The waiter receives the very socket that was returned, not a newly opened one.
            EXPECT_EQ(third_id, second_id);
            EXPECT_EQ(pool.open_connections(), 2u);
        }
        // Given back first by the third caller, then by `a`: the longest idle goes out first.
        auto again = co_await pool.get_connection();
        auto next = co_await pool.get_connection();
        CO_ASSERT_TRUE(again.ok() && next.ok());
        // The third caller's connection, which is `b`'s socket, went back when its coroutine
        // ended, before `a` went back at the close of the block, so it is lent first.
        EXPECT_EQ(co_await client_id(*again), second_id);
        EXPECT_EQ(co_await client_id(*next), first_id);
    });
}

TEST(RedisLending, CallerThatGivesUpWaitingTakesNothingWithIt) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    PoolSettings settings;
    // A limit of 1 lets a single held connection block every other caller.
    settings.max_connections = 1;
    Pool pool(uri, "it-cancel", settings);
    runner.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        {
            auto held = co_await pool.get_connection();
            CO_ASSERT_TRUE(held.ok());
            // The 100 ms timer wins the race because `held` keeps the only connection, and the
            // `||` operator cancels the pending get_connection.
            auto raced = co_await (pool.get_connection() || sleep_for(std::chrono::milliseconds(100)));
            EXPECT_EQ(raced.index(), 1u);  // the wait lost the race and was cancelled
        }
        // If the cancelled wait had kept its place in the queue, the released connection could go
        // to it and this call would lose to the 5 s timer, giving index 1.
        auto again = co_await (pool.get_connection() || sleep_for(std::chrono::seconds(5)));
        CO_ASSERT_EQ(again.index(), 0u);
        EXPECT_TRUE(std::get<0>(again).ok());
        // The cancelled wait neither opened a socket nor kept one.
        EXPECT_EQ(pool.open_connections(), 1u);
    });
}

TEST(RedisLending, ManyConcurrentCallersShareTheLimit) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    PoolSettings settings;
    settings.max_connections = 3;
    Pool pool(uri, "it-many", settings);
    runner.run(
        [&]() -> asio::awaitable<void> {
            // Atomic, because the polling loop below reads counts that the 40 spawned coroutines
            // update.
            std::atomic<int> finished{0}, failed{0};
            for (int i = 0; i < 40; ++i) {
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [&, i]() -> asio::awaitable<void> {
                        auto field = std::to_string(i);
                        // Each caller writes field i with the value i and reads it back, so a
                        // reply that reached the wrong caller would show up as a mismatch.
                        auto w = co_await hset(pool, "h", field, std::int64_t{i});
                        auto r = co_await hget_i64(pool, "h", field);
                        if (!w.ok() || !r.ok() || *r != std::optional<std::int64_t>(i)) ++failed;
                        ++finished;
                    },
                    asio::detached);
            }
            // Waits at most 500 times 10 ms, about five seconds, for all 40 callers to finish.
            for (int i = 0; i < 500 && finished < 40; ++i) co_await sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(finished, 40);
            EXPECT_EQ(failed, 0);
            // Forty concurrent callers must share at most three sockets.
            EXPECT_LE(pool.open_connections(), 3u);
            auto all = co_await hgetall(pool, "h");
            CO_ASSERT_TRUE(all.ok());
            EXPECT_EQ(all->size(), 40u);
            EXPECT_TRUE((co_await del(pool, "h")).ok());
        },
        4);
}

// A caller gets an idle connection made on its own io_context, so that the replies resume it on
// the thread that read them (the receive task runs on an io_context of its own). A connection of
// another io_context is lent only when no new one may be made.
TEST(RedisLending, CallersGetConnectionsOfTheirOwnIoContext) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    // For each limit, states whether the second io_context is expected to get a socket of its own
    // or must share the first one's.
    struct Case {
        std::size_t max_connections;
        bool second_context_has_its_own;
    };
    // Both io_contexts run throughout, as in the service: a socket's operations complete on the
    // context it was made on, whoever awaits them.
    struct Running {
        // The argument 1 is Asio's concurrency hint, since a single thread runs this context.
        asio::io_context io{1};
        // Without the guard, run() would return as soon as the context had no work, and later
        // co_spawn calls would never run.
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        // Declared after `io` and `work`, so both exist before the thread starts running the
        // context.
        std::thread thread{[this] { io.run(); }};
        // Releasing the guard and stopping the context let run() return, so that join cannot block
        // forever.
        ~Running() {
            work.reset();
            io.stop();
            thread.join();
        }
    };
    // With 4 allowed, the second context gets a new socket; with 1, it must borrow the first
    // context's socket.
    for (const auto& c : {Case{4, true}, Case{1, false}}) {
        SCOPED_TRACE(c.max_connections);
        Running first, second;  // before the pool: sockets go before their io_context
        PoolSettings settings;
        settings.max_connections = c.max_connections;
        Pool pool(uri, "it-home", settings);
        auto id_on = [&](Running& on) {
            auto task = [&]() -> asio::awaitable<std::int64_t> {
                auto conn = co_await pool.get_connection();
                co_return conn.ok() ? co_await client_id(*conn) : -1;
            };
            // Blocks the test thread until the coroutine ends, and by then `conn` has gone back to
            // the pool as idle.
            return asio::co_spawn(on.io, task(), asio::use_future).get();
        };
        const std::int64_t a = id_on(first);  // idle: a
        const std::int64_t b = id_on(second);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        EXPECT_EQ(b != a, c.second_context_has_its_own);
        // The oldest idle connection is the first context's; the second still gets its own.
        EXPECT_EQ(id_on(second), b);
        // With a limit of 1, a == b, so these checks also hold for the shared socket.
        EXPECT_EQ(id_on(first), a);
        // Two sockets exist only when the second context got its own.
        EXPECT_EQ(pool.open_connections(), c.second_context_has_its_own ? 2u : 1u);
    }
}

TEST(RedisLending, RejectedUriFailsEveryAttemptAndLeavesThePoolEmpty) {
    test::Runner runner;
    // Each URI is malformed in a different part: scheme, protocol, database number, or a trailing
    // character.
    const std::vector<std::string> cases = {"not a uri", "rediss://127.0.0.1:1", "redis://127.0.0.1:1?protocol=resp9",
                                            "redis://127.0.0.1:1/notanumber", "redis://127.0.0.1:1,"};
    for (const auto& uri : cases) {
        Pool pool(uri, "tarnwick");  // creation never fails
        runner.run([&]() -> asio::awaitable<void> {
            auto first = co_await hget(pool, "alarm", "x");
            auto second = co_await pool.get_connection();
            CO_ASSERT_FALSE(first.ok());
            CO_ASSERT_FALSE(second.ok());
            // Every attempt reports the same URI error, whether it comes through a hash operation
            // or a direct get_connection.
            EXPECT_EQ(first.error().chain(), second.error().chain()) << uri;
            EXPECT_NE(first.error().chain().find("invalid Redis URI"), std::string::npos) << first.error().chain();
            // A rejected URI leaves the pool without any socket.
            EXPECT_EQ(pool.open_connections(), 0u);
        });
    }
}

TEST(RedisLending, ServerDownAtFirstUseThenUpWithoutRestart) {
    test::Runner runner;
    // The server is started only to learn a URI and is then stopped, so the first uses of the pool
    // find nothing listening.
    test::PrivateBackend server("redis");
    std::string uri = server.get("TWC_TEST_REDIS_URI");
    server.stop();
    Pool pool(uri + "?protocol=resp3", "it-down");
    runner.run([&]() -> asio::awaitable<void> {
        // Three failures in a row show that each call tries to connect again and reports a connect
        // error, with no cached result.
        for (int i = 0; i < 3; ++i) {
            auto r = co_await hget(pool, "alarm", "x");
            CO_ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().chain().find("cannot connect"), std::string::npos) << r.error().chain();
        }
        EXPECT_EQ(pool.open_connections(), 0u);
    });
    server.restart();
    // The same Pool object works once the server is up, without being recreated.
    runner.run([&]() -> asio::awaitable<void> {
        auto w = co_await hset(pool, "alarm", "x", "1");
        EXPECT_TRUE(w.ok()) << w.error().chain();
        auto r = co_await hget(pool, "alarm", "x");
        CO_ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->value_or("?"), "1");
    });
    // A restart under an idle pooled connection: the next command goes out on a new socket.
    server.restart();
    runner.run([&]() -> asio::awaitable<void> {
        auto r = co_await hget(pool, "alarm", "x");
        EXPECT_TRUE(r.ok()) << r.error().chain();
        // The stale idle socket is replaced, not joined by a second one.
        EXPECT_EQ(pool.open_connections(), 1u);
    });
}

TEST(RedisLending, ConnectionKilledByTheServerIsReplaced) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    PoolSettings settings;
    settings.max_connections = 2;
    // A limit of 2 lets the victim and the killer both be held at once.
    Pool pool(uri, "it-kill", settings);
    runner.run([&]() -> asio::awaitable<void> {
        auto victim = co_await pool.get_connection();
        auto killer = co_await pool.get_connection();
        CO_ASSERT_TRUE(victim.ok() && killer.ok());
        auto id = co_await client_id(*victim);
        CO_ASSERT_TRUE((co_await run_command(*killer, cmd("CLIENT", "KILL", "ID", std::to_string(id)))).ok());
        // Leaves 50 ms for the close made by the server to reach the victim's socket before it is
        // used again.
        co_await sleep_for(std::chrono::milliseconds(50));
        auto r = co_await run_command(*victim, cmd("PING"));
        CO_ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->text, "PONG");
        // A different id proves the PING went out on a new socket opened in place of the killed
        // one.
        EXPECT_NE(co_await client_id(*victim), id);
    });
}

TEST(RedisLending, PasswordLoginOverBothProtocols) {
    test::Runner runner;
    test::PrivateBackend server("redis");
    std::string uri = server.get("TWC_TEST_REDIS_URI");
    std::string hostport = uri.substr(std::string("redis://").size());
    Pool admin(uri, "admin");
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await admin.get_connection();
        CO_ASSERT_TRUE(conn.ok());
        CO_ASSERT_TRUE(
            (co_await run_command(*conn, cmd("ACL", "SETUSER", "oper", "on", ">p@ss:w", "~*", "+@all"))).ok());
        // From here on, the default user needs "s3cret"; the admin pool's connection was opened
        // before this setting.
        CO_ASSERT_TRUE((co_await run_command(*conn, cmd("CONFIG", "SET", "requirepass", "s3cret"))).ok());
    });
    struct Case {
        std::string uri;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"redis://:s3cret@" + hostport + "?protocol=resp2", true},
        {"redis://:s3cret@" + hostport + "/2?protocol=resp3", true},
        {"redis://oper:p%40ss%3Aw@" + hostport + "?protocol=resp3", true},
        {"redis://oper:p%40ss%3Aw@" + hostport + "/1", true},
        {"redis://:wrong@" + hostport + "?protocol=resp3", false},
        {"redis://:wrong@" + hostport, false},
        {"redis://" + hostport + "?protocol=resp2", false},  // no login: commands refused
    };
    for (const auto& c : cases) {
        // A new pool for each case, so that no connection logged in by an earlier case gets
        // reused.
        Pool pool(c.uri, "it-auth");
        runner.run([&]() -> asio::awaitable<void> {
            auto w = co_await hset(pool, "h", "f", "v");
            EXPECT_EQ(w.ok(), c.ok) << c.uri << ": " << (w.ok() ? "" : w.error().chain());
            if (!c.ok) {
                // The error text must never contain the password that was sent.
                EXPECT_EQ(w.error().chain().find("wrong"), std::string::npos) << "password leaked";
                co_return;
            }
            auto conn = co_await pool.get_connection();
            CO_ASSERT_TRUE(conn.ok());
            // CLIENT INFO lists the connection's selected database as db=N.
            auto db = co_await run_command(*conn, cmd("CLIENT", "INFO"));
            CO_ASSERT_TRUE(db.ok());
            // Only the URIs with a /1 or /2 path select a database, so only those have a db to
            // check.
            bool wants_db = c.uri.find("/2") != std::string::npos || c.uri.find("/1") != std::string::npos;
            if (wants_db) {
                std::string want = c.uri.find("/2") != std::string::npos ? "db=2" : "db=1";
                EXPECT_NE(db->text.find(want), std::string::npos) << db->text;
            }
        });
    }
}

}  // namespace
}  // namespace tarnwick::redis
