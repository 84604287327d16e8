// The service's prefixed hash operations and raw commands over REDIS_POOL.
//
// Each operation comes twice: on a connection the caller holds (from get_connection), or on
// the pool, where it takes a connection for its one command and gives it back at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/pool.hpp"
#include "redis/reply.hpp"
#include "redis/resp.hpp"

namespace tarnwick::redis {

boost::asio::awaitable<Result<PooledConnection>> get_connection(Pool& pool);

// The command unchanged (keys unprefixed); a server error reply is an Error.
boost::asio::awaitable<Result<resp::Value>> run_command(PooledConnection& conn, Command command);

// The reply converted to T: resp::Value, std::optional<std::string> (nil reads as nothing),
// std::optional<std::int64_t>, or FieldValues.
template <class T>
boost::asio::awaitable<Result<T>> run_command(PooledConnection& conn, Command command) {
    auto reply = co_await run_command(conn, std::move(command));
    if (!reply) co_return std::move(reply).error();
    co_return from_reply<T>(std::move(*reply));
}

// Several commands in one round trip; one reply per command in order, server errors as values
// (convert each with from_reply). Fails as a whole only when the connection fails.
boost::asio::awaitable<Result<std::vector<resp::Value>>> pipeline(PooledConnection& conn,
                                                                  std::span<const Command> commands);

// Commands of the prefixed operations, for callers that pipeline them. Unlike hset these
// are the bare commands: on a server without per-field expiry they leave a field's lifetime from
// hset_ex in place.
Command hget_command(const PooledConnection& conn, std::string_view name, std::string_view field);
Command hset_command(const PooledConnection& conn, std::string_view name, std::string_view field,
                     std::string_view value);

using OptText = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;

boost::asio::awaitable<Result<OptText>> hget(PooledConnection& conn, std::string_view name, std::string_view field);
boost::asio::awaitable<Result<OptI64>> hget_i64(PooledConnection& conn, std::string_view name, std::string_view field);
boost::asio::awaitable<Result<void>> hset(PooledConnection& conn, std::string_view name, std::string_view field,
                                          std::string_view value);
boost::asio::awaitable<Result<void>> hset(PooledConnection& conn, std::string_view name, std::string_view field,
                                          std::int64_t value);
// A repeat window: sets `field` to `time` unless it holds a time `last` with last + window > time
// (a sum beyond the 64-bit range counts as the end of the range). True when written. One round
// trip, unless the times are beyond what the server compares exactly (see write_unless_within).
boost::asio::awaitable<Result<bool>> hset_unless_within(PooledConnection& conn, std::string_view name,
                                                        std::string_view field, std::int64_t time, std::int64_t window);
// Writes one field that expires `lifetime_seconds` after this write (a later write restarts it);
// no other field of the hash is touched.
boost::asio::awaitable<Result<void>> hset_ex(PooledConnection& conn, std::string_view name, std::uint64_t field,
                                             std::string_view value, std::uint32_t lifetime_seconds);
boost::asio::awaitable<Result<void>> hdel(PooledConnection& conn, std::string_view name, std::string_view field);
// Every field and value, in the order the server lists them; empty when the hash does not exist.
// A field whose hset_ex lifetime has ended is never among them.
boost::asio::awaitable<Result<FieldValues>> hgetall(PooledConnection& conn, std::string_view name);
boost::asio::awaitable<Result<void>> del(PooledConnection& conn, std::string_view name);
// Replaces the whole hash atomically: MULTI, DEL, HSET of all pairs, EXEC. No pairs: the hash is deleted.
boost::asio::awaitable<Result<void>> replace_hash(PooledConnection& conn, std::string_view name,
                                                  const FieldValues& pairs);

boost::asio::awaitable<Result<OptText>> hget(Pool& pool, std::string_view name, std::string_view field);
boost::asio::awaitable<Result<OptI64>> hget_i64(Pool& pool, std::string_view name, std::string_view field);
boost::asio::awaitable<Result<void>> hset(Pool& pool, std::string_view name, std::string_view field,
                                          std::string_view value);
boost::asio::awaitable<Result<void>> hset(Pool& pool, std::string_view name, std::string_view field,
                                          std::int64_t value);
boost::asio::awaitable<Result<bool>> hset_unless_within(Pool& pool, std::string_view name, std::string_view field,
                                                        std::int64_t time, std::int64_t window);
boost::asio::awaitable<Result<void>> hset_ex(Pool& pool, std::string_view name, std::uint64_t field,
                                             std::string_view value, std::uint32_t lifetime_seconds);
boost::asio::awaitable<Result<void>> hdel(Pool& pool, std::string_view name, std::string_view field);
boost::asio::awaitable<Result<FieldValues>> hgetall(Pool& pool, std::string_view name);
boost::asio::awaitable<Result<void>> del(Pool& pool, std::string_view name);
boost::asio::awaitable<Result<void>> replace_hash(Pool& pool, std::string_view name, const FieldValues& pairs);

}  // namespace tarnwick::redis
