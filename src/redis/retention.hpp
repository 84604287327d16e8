// Per-field lifetimes for hash entries (the device cache keeps each position for seven days).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/pool.hpp"
#include "redis/reply.hpp"
#include "redis/resp.hpp"

namespace tarnwick::redis {

// The sorted set that holds the expiry times of `key`'s fields on servers without per-field
// expiry: companion_key(key, "expiry"), inside the service's prefix and in `key`'s slot.
std::string retention_key(std::string_view key);

// The name earlier builds gave that set ("{key}:expiry", or "key:expiry" for a key holding a tag
// or a '}'). The start-up sweep folds it into retention_key's.
std::string earlier_retention_key(std::string_view key);

// Looks after the lifetimes of the pool's hashes `names` from now on, written or not: folds the
// sets of earlier builds in, sweeps the due fields at once, and then every
// retention_sweep_interval (after a failed pass within 5 s). The result is the first pass's;
// the later passes run whatever it was.
boost::asio::awaitable<Result<void>> start_retention_sweep(Pool& pool, const std::vector<std::string>& names);

// HSET of one field, with the field (and only it) expiring `lifetime_seconds` after this write.
boost::asio::awaitable<Result<void>> write_with_retention(PooledConnection& conn, std::string key, std::string field,
                                                          std::string_view value, std::uint32_t lifetime_seconds);

// HSET of one field without a lifetime: a lifetime the field had is dropped, as HSET does on a
// server with per-field expiry. The reply is HSET's.
boost::asio::awaitable<Result<resp::Value>> write_without_retention(PooledConnection& conn, std::string key,
                                                                    std::string field, std::string value);

// The write of a repeat window, in one round trip: the field is set to `time` (as by
// write_without_retention) unless it holds a time `last` with last + window > time. Where the
// server cannot compare exactly (a stored value other than a short plain decimal, or arguments
// of 10^15 and beyond) nothing is written and `stored` holds the field's value (null when absent)
// for the caller to judge and write itself. A call that the connection sends again after losing
// the reply to its first run is answered as that run was: written (see the script).
struct WindowWrite {
    enum class Outcome { written, within, undecided } outcome;
    resp::Value stored;
};
// Where a window write leaves its token for a while: companion_key(key, "window:<field>"), inside
// the service's prefix and in `key`'s slot.
std::string window_token_key(std::string_view key, std::string_view field);
boost::asio::awaitable<Result<WindowWrite>> write_unless_within(PooledConnection& conn, std::string key,
                                                                std::string field, std::int64_t time,
                                                                std::int64_t window);

// HDEL of one field together with its lifetime. The reply is HDEL's.
boost::asio::awaitable<Result<resp::Value>> delete_field(PooledConnection& conn, std::string key, std::string field);

// Removes the fields of `key` whose time is up; returns how many were removed.
boost::asio::awaitable<Result<std::int64_t>> sweep_expired(PooledConnection& conn, const std::string& key);

// HGETALL of `key` without the fields whose time is up: those are swept first, in the same round
// trip.
boost::asio::awaitable<Result<FieldValues>> read_unexpired(PooledConnection& conn, std::string key);

}  // namespace tarnwick::redis
