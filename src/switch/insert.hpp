// Storing area and fence changes: each row is handed to its table's batching writer and the caller
// goes on at once; the writer logs the outcome. A row that cannot be stored never fails the report
// that caused it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clickhouse/batch_writer.hpp"
#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"

namespace tarnwick {

// The writers of `area_switches` and `fence_switches`.
struct SwitchWriters {
    std::unique_ptr<clickhouse::RowWriter<AreaSwitch>> area;
    std::unique_ptr<clickhouse::RowWriter<FenceSwitch>> fence;

    // Both writers drain together; the rows not stored by `deadline`.
    boost::asio::awaitable<std::size_t> drain(std::chrono::steady_clock::time_point deadline);
};

// A pair of writers sending through `client`, their tasks on `executor`.
std::unique_ptr<SwitchWriters> start_switch_writers(const boost::asio::any_io_executor& executor,
                                                    const clickhouse::Client& client,
                                                    clickhouse::BatchLimits limits = {});

// The service's writers, on CLICKHOUSE_CLIENT; started once, after the ClickHouse start-up step, and
// registered for the drain at the end (clickhouse/service_writers.hpp). nullptr until then.
void start_service_switch_writers(const boost::asio::any_io_executor& executor);
SwitchWriters* SWITCH_WRITERS();

// Hand-over, never waiting. nullptr writers: the row is logged as not stored.
void insert_area_switch(SwitchWriters* writers, const AreaSwitch& row);
void insert_fence_switch(SwitchWriters* writers, const FenceSwitch& row);

}  // namespace tarnwick
