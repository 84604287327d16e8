#include "base/async_rwlock.hpp"
#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> yield_times(int n) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Requests arrive one after another ("R" read, "W" write) while each holder keeps the lock for a
// few turns of the event loop. The groups list who held the lock together, in grant order.
TEST(AsyncRwLock, ServesWaitersInArrivalOrder) {
    struct Case {
        std::string requests;
        std::string want_groups;
    };
    const Case cases[] = {
        {"RWR", "0|1|2"},  // a queued writer holds back a later reader
        {"RRWRRWWR", "01|2|34|5|6|7"},
        {"WRRRW", "0|123|4"},
        {"WWW", "0|1|2"},
        {"RRRR", "0123"},
        {"WRWR", "0|1|2|3"},
    };
    for (const Case& c : cases) {
        asio::io_context ctx;
        AsyncRwLock lock;
        std::string log;  // "+i" on grant, "-i" on release
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const bool exclusive = c.requests[i] == 'W';
            asio::co_spawn(
                ctx,
                [&, i, exclusive]() -> asio::awaitable<void> {
                    AsyncRwLock::Guard g;
                    if (exclusive) g = co_await lock.write();
                    else g = co_await lock.read();
                    EXPECT_EQ(g.exclusive(), exclusive);
                    log += "+" + std::to_string(i);
                    co_await yield_times(3);
                    log += "-" + std::to_string(i);
                },
                asio::detached);
        }
        ctx.run();

        std::string groups;
        char previous = 0;
        for (std::size_t k = 0; k + 1 < log.size(); k += 2) {
            if (log[k] == '+') {
                if (previous == '-') groups += '|';
                groups += log[k + 1];
            }
            previous = log[k];
        }
        EXPECT_EQ(groups, c.want_groups) << c.requests << " log " << log;
    }
}

TEST(AsyncRwLock, CancelledWaiterLeavesTheQueue) {
    asio::io_context ctx;
    AsyncRwLock lock;
    std::vector<std::string> events;
    std::optional<AsyncRwLock::Guard> first_reader;

    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { first_reader = co_await lock.read(); }, asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            auto winner = co_await (lock.write() || timer.async_wait(asio::use_awaitable));
            events.push_back(winner.index() == 0 ? "writer got the lock" : "writer gave up");
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            AsyncRwLock::Guard g = co_await lock.read();
            // Still inside the first reader's hold: the writer that blocked us has left the queue.
            events.push_back(first_reader && *first_reader ? "second reader alongside the first"
                                                           : "second reader late");
        },
        asio::detached);
    ctx.run();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0], "writer gave up");
    EXPECT_EQ(events[1], "second reader alongside the first");

    // The lock is not wedged: once the first reader goes, a writer gets in.
    first_reader.reset();
    bool wrote = false;
    ctx.restart();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto g = co_await lock.write();
            wrote = true;
        },
        asio::detached);
    ctx.run();
    EXPECT_TRUE(wrote);
}

TEST(AsyncRwLock, CancellationSignalAbortsTheWait) {
    asio::io_context ctx;
    AsyncRwLock lock;
    std::optional<AsyncRwLock::Guard> holder;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { holder = co_await lock.write(); }, asio::detached);
    ctx.run();
    ASSERT_TRUE(holder && *holder);

    asio::cancellation_signal signal;
    std::string outcome;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            try {
                auto g = co_await lock.read();
                outcome = "granted";
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(outcome, "");
    signal.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.run();
    EXPECT_EQ(outcome, "aborted");

    holder.reset();
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { holder = co_await lock.write(); }, asio::detached);
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(holder && *holder);
}

// A grant already on its way to a coroutine that never resumes (its io_context is gone) must
// give the lock back.
TEST(AsyncRwLock, GrantDroppedWithItsIoContextReleasesTheLock) {
    AsyncRwLock lock;
    std::optional<AsyncRwLock::Guard> holder;
    bool second_ran = false;
    {
        asio::io_context first;
        asio::co_spawn(
            first, [&]() -> asio::awaitable<void> { holder = co_await lock.write(); }, asio::detached);
        asio::co_spawn(
            first,
            [&]() -> asio::awaitable<void> {
                auto g = co_await lock.write();
                second_ran = true;
            },
            asio::detached);
        first.poll();
        ASSERT_TRUE(holder && *holder);
        holder.reset();  // grants the second writer: its resumption is posted to `first`, never run
    }
    EXPECT_FALSE(second_ran);

    asio::io_context second;
    bool got = false;
    asio::co_spawn(
        second,
        [&]() -> asio::awaitable<void> {
            auto g = co_await lock.write();
            got = true;
        },
        asio::detached);
    second.run_for(5s);
    EXPECT_TRUE(got);
}

// Many coroutines on a thread pool: writers are alone, readers overlap only with readers, and
// every request is eventually served (a lost wake-up would hang until the deadline).
TEST(AsyncRwLock, ThreadPoolHammering) {
    struct Case {
        bool with_cancellation;  // waits raced against short timers, each task on its own strand
    };
    for (const Case c : {Case{false}, Case{true}}) {
        asio::io_context ctx;
        RwLocked<std::vector<int>> shared;
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        std::atomic<int> violations{0};
        std::atomic<int> finished{0};
        std::atomic<long> writes{0};
        std::atomic<int> gave_up{0};
        constexpr int TASKS = 48;
        constexpr int ROUNDS = 300;

        for (int t = 0; t < TASKS; ++t) {
            auto task = [&, t]() -> asio::awaitable<void> {
                std::minstd_rand rng(static_cast<unsigned>(t + 1));
                for (int round = 0; round < ROUNDS; ++round) {
                    const bool exclusive = rng() % 4 == 0;
                    if (c.with_cancellation && rng() % 3 == 0) {
                        asio::steady_timer timer(co_await asio::this_coro::executor,
                                                 std::chrono::microseconds(rng() % 50));
                        if (exclusive) {
                            auto r = co_await (shared.write() || timer.async_wait(asio::use_awaitable));
                            if (r.index() == 0) {
                                std::get<0>(r)->push_back(t);
                                writes.fetch_add(1);
                            } else {
                                gave_up.fetch_add(1);
                            }
                        } else {
                            auto r = co_await (shared.read() || timer.async_wait(asio::use_awaitable));
                            if (r.index() == 1) gave_up.fetch_add(1);
                        }
                        continue;
                    }
                    if (exclusive) {
                        auto ref = co_await shared.write();
                        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
                        ref->push_back(t);
                        writes.fetch_add(1);
                        co_await yield_times(1);
                        writers.fetch_sub(1);
                    } else {
                        auto ref = co_await shared.read();
                        readers.fetch_add(1);
                        if (writers.load() != 0) violations.fetch_add(1);
                        co_await yield_times(1);
                        readers.fetch_sub(1);
                    }
                }
                finished.fetch_add(1);
            };
            if (c.with_cancellation) asio::co_spawn(asio::make_strand(ctx), task, asio::detached);
            else asio::co_spawn(ctx, task, asio::detached);
        }

        std::vector<std::thread> pool;
        for (int i = 0; i < 8; ++i) pool.emplace_back([&] { ctx.run(); });
        auto done = std::async(std::launch::async, [&] {
            for (auto& th : pool) th.join();
        });
        const bool in_time = done.wait_for(60s) == std::future_status::ready;
        if (!in_time) {
            ctx.stop();
            done.wait();
        }
        ASSERT_TRUE(in_time) << "stuck with " << finished.load() << " of " << TASKS << " tasks done";
        EXPECT_EQ(finished.load(), TASKS);
        EXPECT_EQ(violations.load(), 0);
        if (c.with_cancellation) {
            EXPECT_GT(gave_up.load(), 0) << "no wait was ever cancelled";
        }

        // Every granted write went in: the value is intact and complete.
        asio::io_context check;
        std::size_t size = 0;
        asio::co_spawn(
            check, [&]() -> asio::awaitable<void> { size = (co_await shared.read())->size(); }, asio::detached);
        check.run();
        EXPECT_EQ(static_cast<long>(size), writes.load());
    }
}

TEST(AsyncMutex, OneHolderAtATimeInArrivalOrder) {
    asio::io_context ctx;
    MutexLocked<std::string> text;
    AsyncMutex plain;
    std::string order;
    for (char name : std::string("abcd")) {
        asio::co_spawn(
            ctx,
            [&, name]() -> asio::awaitable<void> {
                auto g = co_await plain.lock();
                auto ref = co_await text.lock();
                *ref += name;
                co_await yield_times(2);
                order += name;
            },
            asio::detached);
    }
    ctx.run();
    EXPECT_EQ(order, "abcd");
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { EXPECT_EQ(*co_await text.lock(), "abcd"); }, asio::detached);
    ctx.restart();
    ctx.run();
}

}  // namespace
}  // namespace tarnwick
