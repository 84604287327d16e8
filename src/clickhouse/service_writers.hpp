// The service's batching writers: each is started once, after the ClickHouse start-up step, and
// lives until the process ends. The end of the process drains them all without knowing which
// tables they feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::clickhouse {

class BatchWriter;

// Adds a started writer of the service; it must live until the process ends.
void register_service_writer(BatchWriter& writer);

// Every writer starts draining at once, then each is awaited in turn until `deadline`: the rows
// not stored, which each writer logs.
boost::asio::awaitable<std::size_t> drain_writers(std::span<BatchWriter* const> writers,
                                                  std::chrono::steady_clock::time_point deadline);

// drain_writers on the registered writers, in the order they were registered.
boost::asio::awaitable<std::size_t> drain_service_writers(std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick::clickhouse
