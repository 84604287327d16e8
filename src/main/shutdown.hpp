// The end of the process on SIGTERM or SIGINT: the rows the ClickHouse writers still hold are
// stored first (for at most a few seconds) and their live events sent, then the signal ends the
// process as it always did.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace tarnwick {

inline constexpr std::chrono::seconds SHUTDOWN_FLUSH_LIMIT{5};
// ... then the live streams write out what was announced meanwhile, for at most this long.
inline constexpr std::chrono::seconds LIVE_EVENTS_LIMIT{1};

// Takes over SIGTERM and SIGINT for the rest of the process's life.
void end_on_termination_signals(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick
