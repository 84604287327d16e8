// Prefixed hash operations: key rule, commands and reply handling.
#include "redis/hash.hpp"

#include <limits>

#include <fmt/format.h>

#include "redis/retention.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;

namespace {

// Runs one command as a one-element pipeline and hands its single reply to checked_reply; a failed
// exchange returns the connection's error as it is. at(0) throws if exec returned no reply instead
// of reading past the end.
asio::awaitable<Result<resp::Value>> one(PooledConnection& conn, Command command) {
    auto replies = co_await conn.exec(std::span<const Command>(&command, 1));
    if (!replies) co_return std::move(replies).error();
    co_return checked_reply(std::move(replies->at(0)));
}

// Keeps only whether a reply result succeeded, for writers whose callers get no value back.
Result<void> discard(Result<resp::Value> r) {
    if (!r) return std::move(r).error();
    return {};
}

// Deleting a hash deletes its fields' lifetimes too (see retention.cpp); the two keys share a slot.
void push_delete_hash(std::vector<Command>& out, std::string key) {
    // Both keys go into one DEL, so a pipeline or a MULTI block gets a single reply for the hash
    // and its companion.
    std::string companion = retention_key(key);
    out.push_back({"DEL", std::move(key), std::move(companion)});
}

// last + window without leaving the 64-bit range: a window too large to add means "for ever".
std::int64_t window_end(std::int64_t last, std::int64_t window) {
    // __builtin_add_overflow stores the sum and returns false when it fits. For example, last =
    // INT64_MAX - 10 and window = 20 overflow, so the end becomes INT64_MAX. A negative window
    // that underflows becomes INT64_MIN.
    std::int64_t end = 0;
    if (!__builtin_add_overflow(last, window, &end)) return end;
    return window > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// Thin wrappers over the pool and the connection, for callers that run their own commands.
asio::awaitable<Result<PooledConnection>> get_connection(Pool& pool) { co_return co_await pool.get_connection(); }

asio::awaitable<Result<resp::Value>> run_command(PooledConnection& conn, Command command) {
    co_return co_await one(conn, std::move(command));
}

asio::awaitable<Result<std::vector<resp::Value>>> pipeline(PooledConnection& conn, std::span<const Command> commands) {
    co_return co_await conn.exec(commands);
}

// Builds the command without running it, so a caller can put it into a pipeline. Only the hash
// name gets the connection's prefix; the field goes out as given.
Command hget_command(const PooledConnection& conn, std::string_view name, std::string_view field) {
    return {"HGET", conn.key(name), std::string(field)};
}
Command hset_command(const PooledConnection& conn, std::string_view name, std::string_view field,
                     std::string_view value) {
    return {"HSET", conn.key(name), std::string(field), std::string(value)};
}

// reply_text turns the reply checked by one into the caller's optional text.
asio::awaitable<Result<OptText>> hget(PooledConnection& conn, std::string_view name, std::string_view field) {
    auto r = co_await one(conn, hget_command(conn, name, field));
    if (!r) co_return std::move(r).error();
    co_return reply_text(std::move(*r));
}

asio::awaitable<Result<OptI64>> hget_i64(PooledConnection& conn, std::string_view name, std::string_view field) {
    auto r = co_await one(conn, hget_command(conn, name, field));
    if (!r) co_return std::move(r).error();
    co_return reply_i64(std::move(*r));
}

// write_without_retention receives the already prefixed key; its reply value is dropped.
asio::awaitable<Result<void>> hset(PooledConnection& conn, std::string_view name, std::string_view field,
                                   std::string_view value) {
    co_return discard(co_await write_without_retention(conn, conn.key(name), std::string(field), std::string(value)));
}

// The integer is sent in decimal, for example -5 as "-5".
asio::awaitable<Result<void>> hset(PooledConnection& conn, std::string_view name, std::string_view field,
                                   std::int64_t value) {
    co_return discard(
        co_await write_without_retention(conn, conn.key(name), std::string(field), std::to_string(value)));
}

// write_unless_within may settle the case itself, and then the result is whether it wrote. When it
// comes back undecided, the stored value is parsed here and the write is done by hset. A stored
// value that does not parse as an integer fails the call with reply_i64's error.
asio::awaitable<Result<bool>> hset_unless_within(PooledConnection& conn, std::string_view name, std::string_view field,
                                                 std::int64_t time, std::int64_t window) {
    auto w = co_await write_unless_within(conn, conn.key(name), std::string(field), time, window);
    if (!w) co_return std::move(w).error();
    if (w->outcome != WindowWrite::Outcome::undecided) co_return w->outcome == WindowWrite::Outcome::written;
    auto last = reply_i64(std::move(w->stored));
    if (!last) co_return std::move(last).error();
    // Skips only when a value is stored and its window ends after `time`. For example, last 100
    // and window 50 give end 150: time 140 is refused, but time 150 is written because 150 > 150
    // is false.
    if (*last && window_end(**last, window) > time) co_return false;
    auto written = co_await hset(conn, name, field, time);
    if (!written) co_return std::move(written).error();
    co_return true;
}

// The numeric field is written as decimal text; the lifetime is passed on unchanged.
asio::awaitable<Result<void>> hset_ex(PooledConnection& conn, std::string_view name, std::uint64_t field,
                                      std::string_view value, std::uint32_t lifetime_seconds) {
    co_return co_await write_with_retention(conn, conn.key(name), std::to_string(field), value, lifetime_seconds);
}

asio::awaitable<Result<void>> hdel(PooledConnection& conn, std::string_view name, std::string_view field) {
    co_return discard(co_await delete_field(conn, conn.key(name), std::string(field)));
}

asio::awaitable<Result<FieldValues>> hgetall(PooledConnection& conn, std::string_view name) {
    co_return co_await read_unexpired(conn, conn.key(name));
}

// A server error reply comes back as a value, not a failed exec, so it is turned into an Error
// here with the server's text.
asio::awaitable<Result<void>> del(PooledConnection& conn, std::string_view name) {
    std::vector<Command> commands;
    push_delete_hash(commands, conn.key(name));
    auto replies = co_await conn.exec(commands);
    if (!replies) co_return std::move(replies).error();
    for (auto& r : *replies)
        if (r.is_error()) co_return Error(std::move(r.text));
    co_return Result<void>();
}

// Replaces the hash in one MULTI block: DEL of the hash and its companion, then one HSET with
// every pair. With no pairs, the hash is only deleted. The replies are MULTI's, one per queued
// command, then EXEC's.
asio::awaitable<Result<void>> replace_hash(PooledConnection& conn, std::string_view name, const FieldValues& pairs) {
    std::string key = conn.key(name);
    std::vector<Command> tx;
    tx.push_back({"MULTI"});
    push_delete_hash(tx, key);
    if (!pairs.empty()) {
        Command set{"HSET", key};
        // The size is "HSET" and the key, plus a field and a value per pair: 3 pairs give 8
        // arguments.
        set.reserve(2 + 2 * pairs.size());
        for (const auto& [f, v] : pairs) {
            set.push_back(f);
            set.push_back(v);
        }
        tx.push_back(std::move(set));
    }
    tx.push_back({"EXEC"});
    auto replies = co_await conn.exec(tx);
    if (!replies) co_return std::move(replies).error();
    // A command refused while queueing aborts EXEC; report the refusal, which says why.
    for (std::size_t i = 0; i + 1 < replies->size(); ++i)
        if ((*replies)[i].is_error()) co_return Error((*replies)[i].text);
    // EXEC's reply is the last one; the loop above checked every earlier reply.
    const resp::Value& exec = replies->back();
    if (exec.is_error()) co_return Error(exec.text);
    // A null EXEC reply means the server ran none of the queued commands.
    if (exec.is_null()) co_return Error("Redis transaction was aborted");
    // Each element is one queued command's result. An error here does not undo the commands before
    // it, because Redis does not roll back a transaction.
    for (const auto& r : exec.elements)
        if (r.is_error()) co_return Error(r.text);
    co_return Result<void>();
}

namespace {
// The return type is f's, so a failure to get a connection from the pool becomes the same Result
// type f returns. The pooled connection lives in this frame until f's coroutine has finished.
template <class F>
auto with_connection(Pool& pool, F f) -> decltype(f(std::declval<PooledConnection&>())) {
    auto conn = co_await pool.get_connection();
    if (!conn) co_return std::move(conn).error();
    co_return co_await f(*conn);
}
}  // namespace

// Each Pool overload borrows one connection for one call of the matching connection overload. The
// lambda's reference captures are only used while this call is suspended on it.
asio::awaitable<Result<OptText>> hget(Pool& pool, std::string_view name, std::string_view field) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return hget(c, name, field); });
}
asio::awaitable<Result<OptI64>> hget_i64(Pool& pool, std::string_view name, std::string_view field) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return hget_i64(c, name, field); });
}
asio::awaitable<Result<void>> hset(Pool& pool, std::string_view name, std::string_view field, std::string_view value) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return hset(c, name, field, value); });
}
asio::awaitable<Result<void>> hset(Pool& pool, std::string_view name, std::string_view field, std::int64_t value) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return hset(c, name, field, value); });
}
asio::awaitable<Result<bool>> hset_unless_within(Pool& pool, std::string_view name, std::string_view field,
                                                 std::int64_t time, std::int64_t window) {
    co_return co_await with_connection(
        pool, [&](PooledConnection& c) { return hset_unless_within(c, name, field, time, window); });
}
asio::awaitable<Result<void>> hset_ex(Pool& pool, std::string_view name, std::uint64_t field, std::string_view value,
                                      std::uint32_t lifetime_seconds) {
    co_return co_await with_connection(
        pool, [&](PooledConnection& c) { return hset_ex(c, name, field, value, lifetime_seconds); });
}
asio::awaitable<Result<void>> hdel(Pool& pool, std::string_view name, std::string_view field) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return hdel(c, name, field); });
}
asio::awaitable<Result<FieldValues>> hgetall(Pool& pool, std::string_view name) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return hgetall(c, name); });
}
asio::awaitable<Result<void>> del(Pool& pool, std::string_view name) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return del(c, name); });
}
asio::awaitable<Result<void>> replace_hash(Pool& pool, std::string_view name, const FieldValues& pairs) {
    co_return co_await with_connection(pool, [&](PooledConnection& c) { return replace_hash(c, name, pairs); });
}

}  // namespace tarnwick::redis
