// The HTTP step of start-up: the service's route table, bind, the listening line, serving.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/router.hpp"

namespace tarnwick::http {

// The handlers of the service's routes, filled by the modules that own them.
struct ApiHandlers {
    Handler get_alarms;
    Handler put_alarms;
    Handler list_records;
    Handler create_record;
    Handler count_records;
    Handler count_pending_records;
    Handler create_record_action;
    Handler list_record_actions;
    Handler list_fence_switches;
    Handler list_area_switches;
    Handler web_sse_handler;
};

// The eleven routes in their registration order.
std::vector<Route> api_routes(ApiHandlers handlers);

// Builds the router, binds "0.0.0.0:" + `http_port`, writes "HTTP Server listening on …" and
// serves; returns only with an error (a bind failure).
boost::asio::awaitable<Result<void>> http_server_start(ApiHandlers handlers, std::string http_port,
                                                       boost::asio::any_io_executor workers);

}  // namespace tarnwick::http
