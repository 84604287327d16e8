// The pause between two looks is a timer on the caller's executor.
#include "base/poll.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace asio = boost::asio;

// done is looked at before the deadline, so a condition that already holds returns true even when
// the deadline has passed; one timer serves every pause.
asio::awaitable<bool> poll_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                                 std::chrono::steady_clock::duration every) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (done()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        pause.expires_after(every);
        boost::system::error_code ec;
        // redirect_error stops a cancelled or failed wait from throwing; its error is ignored and
        // the loop simply looks again.
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tarnwick
