// Runs coroutines to their end on a small thread pool, as the service's io_context does.
// Tasks they started and left behind (the retention sweeper) are dropped with the io_context.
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

// Declare it before the pools a test makes: sockets must go before their io_context.
class Runner {
public:
    template <class F>
    auto run(F make, int threads = 2) {
        namespace asio = boost::asio;
        using T = typename std::invoke_result_t<F>::value_type;
        io_.restart();
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
        std::exception_ptr failure;
        asio::co_spawn(
            io_,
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
                io_.stop();
            });
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io_.run(); });
        io_.run();
        for (auto& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }

    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
};

}  // namespace tarnwick::test

// gtest's ASSERT_* return from a plain function; these end a coroutine instead.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)            \
    do {                              \
        EXPECT_EQ(a, b);              \
        if (!((a) == (b))) co_return; \
    } while (0)
