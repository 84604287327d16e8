// The HTTP step of start-up.
#include "http/start.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "http/server.hpp"

namespace tarnwick::http {

namespace {

constexpr const char* LOG = "tarnwick::http";

}  // namespace

std::vector<Route> api_routes(ApiHandlers h) {
    return {
        {"GET", "/alarms", std::move(h.get_alarms)},
        {"PUT", "/alarms", std::move(h.put_alarms)},
        {"GET", "/records", std::move(h.list_records)},
        {"POST", "/records", std::move(h.create_record)},
        {"GET", "/count", std::move(h.count_records)},
        {"GET", "/count/pending", std::move(h.count_pending_records)},
        {"POST", "/records/:record_id", std::move(h.create_record_action)},
        {"GET", "/records/:record_id", std::move(h.list_record_actions)},
        {"GET", "/fence-switches", std::move(h.list_fence_switches)},
        {"GET", "/area-switches", std::move(h.list_area_switches)},
        {"GET", "/web-sse", std::move(h.web_sse_handler)},
    };
}

boost::asio::awaitable<Result<void>> http_server_start(ApiHandlers handlers, std::string http_port,
                                                       boost::asio::any_io_executor workers) {
    auto router = std::make_shared<const Router>(api_routes(std::move(handlers)));

    std::string address = "0.0.0.0:" + http_port;
    auto listener = co_await bind_listener(address);
    // The address names the setting to fix (the port comes from TWC_HTTP_PORT as written).
    if (!listener) co_return Error(fmt::format("cannot listen on {}: {}", address, listener.error().chain()));
    LOG_INFO(LOG, "HTTP Server listening on {}", address);
    co_return co_await serve(std::move(*listener), std::move(router), std::move(workers));
}

}  // namespace tarnwick::http
