// The rule load: rebuilds the rule tables from the rule hash in Redis, at start-up and after the
// rules were replaced over HTTP.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnwick {

namespace redis {
class Pool;
}

// Reads every rule of the `alarm` hash and, only when all of them read, replaces the tables; a
// failed load (Redis error, unreadable rule) keeps the rules that were active, logs why and returns
// the error unchanged. Loads never overlap: each holds the reload lock from start to end.
boost::asio::awaitable<Result<void>> reload_alarm_settings(redis::Pool& pool);
// The same on REDIS_POOL.
boost::asio::awaitable<Result<void>> reload_alarm_settings();

}  // namespace tarnwick
