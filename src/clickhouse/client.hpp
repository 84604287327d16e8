// The ClickHouse client: statements over the server's HTTP interface, rows in RowBinary.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "clickhouse/rowbinary.hpp"

namespace tarnwick::clickhouse {

// A row read from query results: its column names in field order and its decoder.
template <class R>
concept RowType = requires(RowBinaryReader& reader) {
    { R::COLUMNS.size() } -> std::convertible_to<std::size_t>;
    { R::read_row(reader) } -> std::same_as<Result<R>>;
};

// A row that can also be inserted.
template <class R>
concept InsertableRowType = RowType<R> && requires(const R& row, RowBinaryWriter& writer) {
    { row.write_row(writer) } -> std::same_as<void>;
};

inline constexpr const char* NO_ROWS_ERROR = "no rows returned by a query that expected to return at least one row";

enum class Compression { none, lz4 };

// Settings of one statement beyond those the client sends itself: (name, value) pairs, sent as
// parameters of the HTTP interface.
using Settings = std::vector<std::pair<std::string, std::string>>;

// A blocking host-name lookup: the addresses of `host`, as text. It runs on a thread of its own,
// so a lookup that stalls holds neither its caller past the request's deadline nor other lookups.
using NameLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

template <InsertableRowType R>
class Inserter;

// The answer to one INSERT: stored or not, and for a refusal the server's exception code (0 when
// no answer of the server carried one: a network error, a time-out).
struct InsertOutcome {
    Result<void> result;
    int exception_code = 0;
};

// A handle on one client. Copies share the settings, the credentials and the pool of
// keep-alive connections; a handle is safe to use from many tasks at once once its settings
// are in place (the setters are meant for start-up, before the handle is shared).
class Client {
public:
    Client();  // default settings: no URL yet, LZ4 transfer, 30 s request timeout

    // The server's HTTP interface ("http" or "https" URL). Only its scheme, host, port and
    // path are used; its query pairs are never sent.
    Result<void> set_url(std::string_view url);
    void set_user(std::string user);
    void set_password(std::string password);
    void set_database(std::string database);
    void set_compression(Compression compression);
    // Bounds one whole request (name lookup, connect, send, answer), so a server that stops answering
    // cannot hang a caller.
    void set_request_timeout(std::chrono::milliseconds timeout);
    // Replaces the system's lookup (getaddrinfo); an address literal is never looked up.
    void set_name_lookup(NameLookup lookup);
    // The cluster of the schema's cluster form; unset in the single-node form. Nothing of it is
    // sent: it is kept for the statements that differ between the forms.
    void set_cluster(std::string cluster);

    // In the cluster form, the settings of an INSERT whose acknowledgement must mean that the
    // shards hold its rows: a Distributed table would otherwise answer once it has queued them for
    // the shards. None in the single-node form.
    Settings foreground_insert_settings() const;

    // Runs one statement; any rows are read and discarded.
    boost::asio::awaitable<Result<void>> execute(std::string query) const;

    // Runs a query and decodes every row, in the order the server sends them. Any row that
    // does not decode fails the whole query.
    template <RowType R>
    boost::asio::awaitable<Result<std::vector<R>>> fetch_all(std::string query) const;

    // Runs a query and decodes its first row only. A row type narrower than the result reads
    // the leading bytes (a 64-bit count read as a 32-bit number gives its low 32 bits).
    template <RowType R>
    boost::asio::awaitable<Result<R>> fetch_one(std::string query) const;

    // Opens an insert of rows of R into `table`, sent with `settings`. Rows are sent when the
    // inserter is ended; an inserter dropped without `end` stores nothing.
    template <InsertableRowType R>
    Result<Inserter<R>> inserter(std::string_view table, Settings settings = {}) const;

    // The RowBinary bytes of a query's result (the query gets a FORMAT RowBinary clause).
    boost::asio::awaitable<Result<std::string>> fetch_bytes(std::string query) const;
    // Sends an INSERT statement whose data is `rows` (never retried).
    boost::asio::awaitable<Result<void>> insert_bytes(std::string statement, std::string rows,
                                                      Settings settings = {}) const;
    // The same with the server's deduplication: an INSERT sent again with the same non-empty token
    // stores nothing when the table holds the first one already (on a table that keeps a
    // deduplication window).
    boost::asio::awaitable<InsertOutcome> insert_once(std::string statement, std::string rows,
                                                      std::string deduplication_token, Settings settings = {}) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Builds "INSERT INTO t(`a`,`b`) FORMAT RowBinary"; fails for a table name that is not a
// plain (optionally database-qualified) identifier.
Result<std::string> insert_statement(std::string_view table, const std::vector<std::string_view>& columns);

template <InsertableRowType R>
class Inserter {
public:
    Inserter(Client client, std::string statement, Settings settings = {})
        : client_(std::move(client)), statement_(std::move(statement)), settings_(std::move(settings)) {}

    // Encodes one row into the insert's buffer.
    Result<void> write(const R& row) {
        if (ended_) return Error("the insert has already ended");
        row.write_row(rows_);
        return {};
    }

    // Sends the buffered rows and waits for the server's acknowledgement.
    boost::asio::awaitable<Result<void>> end() {
        if (ended_) co_return Error("the insert has already ended");
        ended_ = true;
        co_return co_await client_.insert_bytes(statement_, std::move(rows_.bytes()), settings_);
    }

private:
    Client client_;
    std::string statement_;
    Settings settings_;
    RowBinaryWriter rows_;
    bool ended_ = false;
};

template <RowType R>
boost::asio::awaitable<Result<std::vector<R>>> Client::fetch_all(std::string query) const {
    auto bytes = co_await fetch_bytes(std::move(query));
    if (!bytes) co_return std::move(bytes).error();
    RowBinaryReader reader(*bytes);
    std::vector<R> rows;
    while (!reader.at_end()) {
        std::size_t before = reader.left();
        auto row = R::read_row(reader);
        if (!row) co_return std::move(row).error();
        // A row type that reads nothing would never reach the end of the answer.
        if (reader.left() == before) co_return Error("a row type read no bytes from a query result");
        rows.push_back(std::move(*row));
    }
    co_return rows;
}

template <RowType R>
boost::asio::awaitable<Result<R>> Client::fetch_one(std::string query) const {
    auto bytes = co_await fetch_bytes(std::move(query));
    if (!bytes) co_return std::move(bytes).error();
    if (bytes->empty()) co_return Error(NO_ROWS_ERROR);
    RowBinaryReader reader(*bytes);
    co_return R::read_row(reader);
}

template <InsertableRowType R>
Result<Inserter<R>> Client::inserter(std::string_view table, Settings settings) const {
    std::vector<std::string_view> columns(R::COLUMNS.begin(), R::COLUMNS.end());
    auto statement = insert_statement(table, columns);
    if (!statement) return std::move(statement).error();
    return Inserter<R>(*this, std::move(*statement), std::move(settings));
}

}  // namespace tarnwick::clickhouse
