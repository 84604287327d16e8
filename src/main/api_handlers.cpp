// Binding the route handlers to the service's back-ends.
#include "main/api_handlers.hpp"

#include <utility>

#include "http/alarms.hpp"
#include "record/count.hpp"
#include "record/create.hpp"
#include "record/list.hpp"
#include "switch/list.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {

namespace {

using ClickHouseRoute = boost::asio::awaitable<http::Response> (*)(clickhouse::Client, http::Request);
using RedisRoute = boost::asio::awaitable<http::Response> (*)(redis::Pool&, http::Request);

// The lambda holds its own copy of client, and route takes the client by value, so each request
// gets a copy of that stored handle.
http::Handler on(const clickhouse::Client& client, ClickHouseRoute route) {
    return [client, route](http::Request req) { return route(client, std::move(req)); };
}

// Only a reference to pool is captured, so the pool must outlive every handler built here.
http::Handler on(redis::Pool& pool, RedisRoute route) {
    return [&pool, route](http::Request req) { return route(pool, std::move(req)); };
}

}  // namespace

// The overload of `on` is chosen by the first argument's type. The live-event handler is assigned
// as is, with no back-end bound.
http::ApiHandlers api_handlers(clickhouse::Client clickhouse, redis::Pool& pool) {
    http::ApiHandlers h;
    h.get_alarms = on(pool, http::get_alarms);
    h.put_alarms = on(pool, http::put_alarms);
    // clickhouse is this function's by-value parameter; the lambdas copy it, so it may end with
    // the call.
    h.list_records = on(clickhouse, list_records);
    h.create_record = on(clickhouse, create_record);
    h.count_records = on(clickhouse, count_records);
    h.count_pending_records = on(clickhouse, count_pending_records);
    h.create_record_action = on(clickhouse, create_record_action);
    h.list_record_actions = on(clickhouse, list_record_actions);
    h.list_fence_switches = on(clickhouse, list_fence_switches);
    h.list_area_switches = on(clickhouse, list_area_switches);
    h.web_sse_handler = web_sse::web_sse_handler;
    return h;
}

}  // namespace tarnwick
