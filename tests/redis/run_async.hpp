// Runs one coroutine to its end on a small thread pool, as the service's io_context does.
// Tasks it started and left behind (timers of sweepers) are dropped with the io_context.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::test {

template <class F>
auto run_async(F make, int threads = 2) {
    namespace asio = boost::asio;
    using T = typename std::invoke_result_t<F>::value_type;
    asio::io_context io;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await make();
                out.emplace(true);
            } else {
                out.emplace(co_await make());
            }
        },
        [&](std::exception_ptr e) {
            failure = e;
            io.stop();
        });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace tarnwick::test

// gtest's ASSERT_* return from a plain function; these end a coroutine instead.
#define CO_ASSERT_TRUE(cond)                                              \
    do {                                                                  \
        if (!(cond)) {                                                    \
            ADD_FAILURE() << "assertion failed: " #cond;                  \
            co_return;                                                    \
        }                                                                 \
    } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                                                \
    do {                                                                  \
        EXPECT_EQ(a, b);                                                  \
        if (!((a) == (b))) co_return;                                     \
    } while (0)
