// Termination signals: the writers drain, then the signal takes its default course.
#include "main/shutdown.hpp"

#include <csignal>
#include <cstddef>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "clickhouse/service_writers.hpp"
#include "record/insert.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::main";

asio::awaitable<void> drain_writers_then_end(std::shared_ptr<asio::signal_set> signals) {
    auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_FLUSH_LIMIT;
    LOG_INFO(LOG, "Signal {} received: storing the rows still held (at most {} s)", signal,
             SHUTDOWN_FLUSH_LIMIT.count());
    std::size_t left = co_await clickhouse::drain_service_writers(deadline);
    if (left == 0) LOG_INFO(LOG, "All rows stored");
    // The records just stored are announced: the open live streams get a moment to send them.
    const auto announced = std::chrono::steady_clock::now() + LIVE_EVENTS_LIMIT;
    co_await wait_for_record_announcements(announced);
    co_await web_sse::wait_live_events_written(announced);
    // The default action ends the process with the signal's own status, as if it had never been
    // caught.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void end_on_termination_signals(const asio::any_io_executor& executor) {
    auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGINT);
    asio::co_spawn(executor, drain_writers_then_end(signals), [signals](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);  // a bug, not an error value
    });
}

}  // namespace tarnwick
