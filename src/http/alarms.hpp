// The alarm-rule routes: GET /alarms reads the rule hash, PUT /alarms replaces it and reloads
// the rule tables.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"

namespace tarnwick {
namespace redis {
class Pool;
}
}  // namespace tarnwick

namespace tarnwick::http {

// 200 with the stored rule texts joined into one JSON list, unchanged and in the hash's order;
// 500 with an empty body when the hash cannot be read.
boost::asio::awaitable<Response> get_alarms(redis::Pool& pool, Request req);

// Reads the body as a list of rules, replaces the hash with it in one transaction and reloads
// the tables, then announces the list as received: 204. A failed store (hash unchanged) or a
// failed reload (rules stored but not active) is logged and answered 500 with an empty body.
boost::asio::awaitable<Response> put_alarms(redis::Pool& pool, Request req);

}  // namespace tarnwick::http
