// Batched inserts off the caller's path: rows are handed over without waiting and sent, in the
// order they were handed over, as one RowBinary INSERT per batch. A batch that failed on the way
// is sent again with the same rows and deduplication token after a growing pause, so a server
// that took the first request stores it once; a batch whose rows the server refuses is stored in
// halves until the rows at fault are found and dropped. The rows held are bounded, the oldest
// dropped first. Whoever hands a row over may ask to be told what became of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/rowbinary.hpp"

namespace tarnwick::clickhouse {

// The log lines of one row kind. Failure lines get ": " and the error text; the success line is
// written once per stored row.
struct BatchTexts {
    const char* target;      // log target, e.g. "tarnwick::switch"
    const char* kind;        // e.g. "fence switch", for the drop and shutdown lines
    const char* end_failed;  // e.g. "Failed to end fence switch insert"
    const char* inserted;    // e.g. "Inserted fence switch"
};

// What a refused INSERT says of its rows, by the server's exception code: a transient failure
// (sent again after a pause), rows the server cannot read or store (the rows at fault are found
// and dropped), or a statement it cannot run (the whole batch is dropped).
enum class InsertFault { transient, rows, statement };
InsertFault insert_fault(int exception_code);

struct BatchLimits {
    std::size_t batch_rows = 10'000;  // a batch goes at once when this many wait
    // ... or this long after its oldest row came; zero: as soon as no batch is in flight, so a
    // lone row goes at once and the rows that come during an INSERT go together in the next one
    std::chrono::milliseconds max_wait{1000};
    std::size_t max_rows = 100'000;               // held at most, the batch in flight included
    std::chrono::milliseconds first_pause{1000};  // before the first retry of a failed batch
    std::chrono::milliseconds max_pause{30'000};  // the pause doubles up to this
    // ... but while someone waits for a row (BatchWriter::hurry), a failed batch is tried again
    // this long after its failure: a server that answers again is found within it
    std::chrono::milliseconds hurried_pause{1000};
    // An INSERT the server has not answered this long after it was sent is taken as failing for the
    // watched rows: they are told `failed` and the rows that come until an INSERT is stored are told
    // at once, while the INSERT still waits for its answer (up to the client's time-out). Zero: never.
    std::chrono::milliseconds late_after{0};
};

// What became of a watched row.
enum class RowEvent {
    stored,   // the server acknowledged the INSERT that held it; the writer let it go
    failed,   // an INSERT failed while the writer held it: it stays, to be sent again. Told at most
              // once per row: when the INSERT holding it failed or went unanswered past `late_after`
              // (the row was held then, in that INSERT or waiting behind it), when it came while the
              // writer was failing (such an INSERT and no stored one since), or when a drain ran out
              // of time
    dropped,  // the writer let it go unstored: the server refused it, or the bound pushed it out
};
// Called on the writer's task or in add(), never under the writer's lock; it must not wait.
using RowCallback = std::function<void(RowEvent)>;

// The writer of one table, fed with encoded rows; every INSERT goes with `settings`. Safe to use
// from many threads; its sending task runs on its own strand of the executor. Dropping the writer
// stops the task; rows not yet stored are then discarded (drain first to keep them).
class BatchWriter {
public:
    BatchWriter(const boost::asio::any_io_executor& executor, Client client, std::string statement, BatchTexts texts,
                BatchLimits limits = {}, Settings settings = {});
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Queues one row (its RowBinary bytes); never waits. `on_event`, when given, hears of the row
    // until the writer lets it go: `failed` at most once, then `stored` or `dropped` (a writer
    // destroyed first tells nothing more).
    void add(std::string row, RowCallback on_event = {});

    // From now on every row held is sent at once, without waiting for a batch to fill, and a
    // failed batch is retried after short pauses (200 ms at most).
    void start_draining();
    // start_draining, then waits until every row is stored or `deadline` passes; the number of
    // rows still held, which are logged as not stored (and told `failed`, if not told before).
    boost::asio::awaitable<std::size_t> drain(std::chrono::steady_clock::time_point deadline);

    // Rows held, the batch in flight included.
    std::size_t held() const;

    // While a caller waits for rows of this writer to be stored, between hurry() and its unhurry(),
    // a failed batch is tried again `hurried_pause` after its failure instead of the grown pause.
    void hurry();
    void unhurry();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A writer that takes rows of one type for one table.
template <InsertableRowType R>
class RowWriter {
public:
    // Fails for a table name that is not a plain identifier.
    static Result<std::unique_ptr<RowWriter>> start(const boost::asio::any_io_executor& executor, Client client,
                                                    std::string_view table, BatchTexts texts, BatchLimits limits = {},
                                                    Settings settings = {}) {
        std::vector<std::string_view> columns(R::COLUMNS.begin(), R::COLUMNS.end());
        auto statement = insert_statement(table, columns);
        if (!statement) return std::move(statement).error();
        return std::unique_ptr<RowWriter>(
            new RowWriter(executor, std::move(client), std::move(*statement), texts, limits, std::move(settings)));
    }

    void add(const R& row, RowCallback on_event = {}) {
        RowBinaryWriter w;
        row.write_row(w);
        writer_.add(std::move(w.bytes()), std::move(on_event));
    }

    BatchWriter& writer() { return writer_; }

private:
    RowWriter(const boost::asio::any_io_executor& executor, Client client, std::string statement, BatchTexts texts,
              BatchLimits limits, Settings settings)
        : writer_(executor, std::move(client), std::move(statement), texts, limits, std::move(settings)) {}

    BatchWriter writer_;
};

}  // namespace tarnwick::clickhouse
