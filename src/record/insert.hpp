// Storing alarm records: each record is handed to the batching writer of `alarm_records` and the
// publication goes on at once; the writer logs whether it was stored.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clickhouse/batch_writer.hpp"
#include "record/alarm_record.hpp"

namespace tarnwick {

using AlarmRecordWriter = clickhouse::RowWriter<AlarmRecord>;

// The service's writer, on CLICKHOUSE_CLIENT; started once, after the ClickHouse start-up step, and
// registered for the drain at the end (clickhouse/service_writers.hpp). nullptr until then.
void start_alarm_record_writer(const boost::asio::any_io_executor& executor, clickhouse::BatchLimits limits = {});
AlarmRecordWriter* ALARM_RECORD_WRITER();

// Hand-over to ALARM_RECORD_WRITER(), never waiting. Before the writer is started the record is
// logged as not stored.
void insert_alarm_record(AlarmRecord row);

// The service's record writer drained: the records not stored by `deadline`.
boost::asio::awaitable<std::size_t> drain_alarm_records(std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick
