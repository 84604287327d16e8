// The handlers of the HTTP API bound to their back-ends: the route table's entries.
#pragma once

#include "clickhouse/client.hpp"
#include "http/start.hpp"

namespace tarnwick {

namespace redis {
class Pool;
}

// Every route of the service on `clickhouse` (each request takes its own copy of the handle) and
// `pool` (which must outlive the handlers), with the live-event stream on SSE_SENDER.
http::ApiHandlers api_handlers(clickhouse::Client clickhouse, redis::Pool& pool);

}  // namespace tarnwick
