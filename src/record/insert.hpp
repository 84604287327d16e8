// Storing alarm records: each record is handed to the batching writer of `alarm_records` and the
// publication goes on at once; the writer logs whether it was stored, and the record is announced
// once its INSERT has ended, so that a console that acts on the announcement finds it stored (or,
// when ClickHouse failed or has not answered within RECORD_ANSWER_BOUND, waits for it).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clickhouse/batch_writer.hpp"
#include "record/alarm_record.hpp"

namespace tarnwick {

using AlarmRecordWriter = clickhouse::RowWriter<AlarmRecord>;

// How long the server may take to answer an INSERT of records before they are announced all the
// same: far above a normal INSERT (milliseconds), far below the client's time-out, so that a server
// that hangs holds back no console for long.
inline constexpr std::chrono::milliseconds RECORD_ANSWER_BOUND{1000};

// A record is not held back to fill a batch: a lone one goes at once, and those that come while an
// INSERT is in flight go together in the next one.
inline constexpr clickhouse::BatchLimits RECORD_LIMITS{.max_wait = std::chrono::milliseconds(0),
                                                       .late_after = RECORD_ANSWER_BOUND};

// The service's writer, on CLICKHOUSE_CLIENT; started once, after the ClickHouse start-up step, and
// registered for the drain at the end (clickhouse/service_writers.hpp). nullptr until then.
void start_alarm_record_writer(const boost::asio::any_io_executor& executor,
                               clickhouse::BatchLimits limits = RECORD_LIMITS);
AlarmRecordWriter* ALARM_RECORD_WRITER();

// Hand-over to ALARM_RECORD_WRITER(), never waiting. The record is announced as a new alarm record
// when the server acknowledged it, or when an INSERT holding it failed or went RECORD_ANSWER_BOUND
// unanswered (the writer keeps it and sends it again; it is not announced again once stored), or
// when the writer dropped it. The records of one INSERT are announced in order, each once no live
// stream is half the channel's ring behind (a stream that stays behind for 100 ms is not waited
// for), so that a burst of alarms never overruns a browser that keeps up. Before the writer is
// started the record is logged as not stored and announced at once.
void insert_alarm_record(AlarmRecord row);

// Returns once every record announcement due has gone on the live channel, or at `deadline`.
boost::asio::awaitable<void> wait_for_record_announcements(std::chrono::steady_clock::time_point deadline);

// How long an action waits for the store of its record.
inline constexpr std::chrono::seconds RECORD_STORE_WAIT{30};

// True once ALARM_RECORD_WRITER() no longer holds the record `id`: it is stored, or the writer gave
// it up (at once for a record it never held). False when `limit` passed first. Must run on a strand
// (the HTTP connection's).
boost::asio::awaitable<bool> wait_for_record_store(const std::string& id, std::chrono::steady_clock::duration limit);

// The service's record writer drained: the records not stored by `deadline`.
boost::asio::awaitable<std::size_t> drain_alarm_records(std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick
