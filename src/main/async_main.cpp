// Start-up sequence of the service.
#include "main/async_main.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "main/config.hpp"

namespace tarnwick {

namespace asio = boost::asio;

asio::awaitable<Result<void>> async_main(asio::any_io_executor workers) {
    (void)workers;
    (void)CONFIG();
    // The back-end steps join here as they are built; until then the process idles so that
    // supervisors see a running service.
    asio::steady_timer idle(co_await asio::this_coro::executor);
    for (;;) {
        idle.expires_after(std::chrono::hours(24));
        co_await idle.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarnwick
