// Batched inserts off the caller's path: rows are handed over without waiting and sent, in the
// order they were handed over, as one RowBinary INSERT per batch. A batch that failed on the way
// is sent again with the same rows and deduplication token after a growing pause, so a server
// that took the first request stores it once; a batch whose rows the server refuses is stored in
// halves until the rows at fault are found and dropped. The rows held are bounded, the oldest
// dropped first.
#pragma once

#include <chrono>
#include <cstddef>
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
    std::size_t batch_rows = 10'000;              // a batch goes at once when this many wait
    std::chrono::milliseconds max_wait{1000};     // ... or this long after its oldest row came
    std::size_t max_rows = 100'000;               // held at most, the batch in flight included
    std::chrono::milliseconds first_pause{1000};  // before the first retry of a failed batch
    std::chrono::milliseconds max_pause{30'000};  // the pause doubles up to this
};

// The writer of one table, fed with encoded rows. Safe to use from many threads; its sending
// task runs on its own strand of the executor. Dropping the writer stops the task; rows not yet
// stored are then discarded (drain first to keep them).
class BatchWriter {
public:
    BatchWriter(const boost::asio::any_io_executor& executor, Client client, std::string statement, BatchTexts texts,
                BatchLimits limits = {});
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Queues one row (its RowBinary bytes); never waits.
    void add(std::string row);

    // From now on every row held is sent at once, without waiting for a batch to fill, and a
    // failed batch is retried after short pauses (200 ms at most).
    void start_draining();
    // start_draining, then waits until every row is stored or `deadline` passes; the number of
    // rows still held, which are logged as not stored.
    boost::asio::awaitable<std::size_t> drain(std::chrono::steady_clock::time_point deadline);

    // Rows held, the batch in flight included.
    std::size_t held() const;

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
                                                    std::string_view table, BatchTexts texts, BatchLimits limits = {}) {
        std::vector<std::string_view> columns(R::COLUMNS.begin(), R::COLUMNS.end());
        auto statement = insert_statement(table, columns);
        if (!statement) return std::move(statement).error();
        return std::unique_ptr<RowWriter>(
            new RowWriter(executor, std::move(client), std::move(*statement), texts, limits));
    }

    void add(const R& row) {
        RowBinaryWriter w;
        row.write_row(w);
        writer_.add(std::move(w.bytes()));
    }

    BatchWriter& writer() { return writer_; }

private:
    RowWriter(const boost::asio::any_io_executor& executor, Client client, std::string statement, BatchTexts texts,
              BatchLimits limits)
        : writer_(executor, std::move(client), std::move(statement), texts, limits) {}

    BatchWriter writer_;
};

}  // namespace tarnwick::clickhouse
