// Runs one coroutine to its end on a test's io_context and hands back its result.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::test {

// The io_context stops when the task ends, so tasks it left running (servers, sweepers) do not
// keep the test waiting; `ioc` must outlive what the result holds.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(task));
            ioc.stop();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ioc.restart();
    ioc.run();
    return std::move(*out);
}

}  // namespace tarnwick::test
