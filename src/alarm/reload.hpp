// The rule load: rebuilds the rule tables from the rule hash in Redis, at start-up and after the
// rules were replaced over HTTP.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/reply.hpp"

namespace tarnwick {

namespace redis {
class Pool;
}

// The Redis hash of the rules: field = rule id, value = the rule as JSON. Written only by
// replace_alarm_settings.
inline constexpr std::string_view ALARM_RULES_KEY = "alarm";

// Reads every rule of the `alarm` hash and, only when all of them read, replaces the tables; a
// failed load (Redis error, unreadable rule) keeps the rules that were active, logs why and returns
// the error unchanged. Loads never overlap: each holds the reload lock from start to end.
boost::asio::awaitable<Result<void>> reload_alarm_settings(redis::Pool& pool);
// The same on REDIS_POOL.
boost::asio::awaitable<Result<void>> reload_alarm_settings();

struct ReplaceOutcome {
    Result<void> stored;  // the hash replaced (one MULTI/DEL/HSET/EXEC: all or nothing)
    Result<void> loaded;  // the tables rebuilt from it; not tried when the store failed
};
// Replaces the rule hash with `rules` (field = rule id, in order, a later duplicate winning) and
// loads it, both under the reload lock: no other replacement or load comes in between.
boost::asio::awaitable<ReplaceOutcome> replace_alarm_settings(redis::Pool& pool, redis::FieldValues rules);

}  // namespace tarnwick
