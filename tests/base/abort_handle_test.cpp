// Abortable tasks: an abort stops a waiting task at its suspension point without waiting for it,
// keeps what the task already did, and is harmless once the task has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/abort_handle.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

TEST(AbortHandle, AbortStopsATaskAtItsNextWait) {
    asio::io_context io;
    std::atomic<int> rounds{0};
    std::atomic<bool> after_abort{false};
    AbortHandle task = spawn_abortable(io.get_executor(), [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            ++rounds;
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
        after_abort = true;
    });
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
    while (rounds.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(task.finished());
    task.abort();
    for (auto& t : pool) t.join();  // run() returns only when the task has ended
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(after_abort.load());
    task.abort();  // harmless afterwards
}

TEST(AbortHandle, FinishedTaskAndEmptyHandle) {
    asio::io_context io;
    bool ran = false;
    AbortHandle task = spawn_abortable(io.get_executor(), [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    });
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(task.finished());
    task.abort();
    io.restart();
    io.run();
    AbortHandle empty;
    empty.abort();
    EXPECT_TRUE(empty.finished());
}

}  // namespace
}  // namespace tarnwick
