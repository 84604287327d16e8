// The position messages of the receive task.
#include "position_data/cache_payload.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "json/json.hpp"
#include "position_data/process.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::position_data";
// A message that does not parse is reported under the receive side's target.
constexpr const char* MQTT_LOG = "tarnwick::mqtt";

}  // namespace

asio::awaitable<void> cache_payload(Payload payload) {
    LOG_INFO(LOG, "cache payload: {}", json::debug_text(payload));
    if (payload.kind != "position") co_return;
    for (auto& item : payload.data) {
        // Even a fault that escapes as an exception must not cost the other workers' reports.
        std::optional<std::string> failure;
        try {
            auto done = co_await process_position(std::move(item));
            if (!done) failure = std::move(done).error().message;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) LOG_ERROR(LOG, "cache error: {}", *failure);
    }
}

asio::awaitable<void> handle_position_message(std::string_view, std::string_view text) {
    auto payload = json::from_json<Payload>(text);
    if (!payload) {
        const auto& e = payload.error();
        LOG_TRACE(MQTT_LOG, "Failed to parse payload: Error({}, line: {}, column: {})", debug_quoted(e.message), e.line,
                  e.column);
        co_return;
    }
    co_await cache_payload(std::move(*payload));
}

}  // namespace tarnwick
