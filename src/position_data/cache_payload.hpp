// Handling of one MQTT message of the positioning gateway: its position reports, one after another.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "position_data/payload.hpp"

namespace tarnwick {

// Processes every item of a "position" message in order; a failed item is logged and the next one
// goes on. Messages of other kinds are logged and dropped.
boost::asio::awaitable<void> cache_payload(Payload payload);

// The receive task's message handler: reads the message as a Payload (a message that does not read
// is dropped with a trace line) and hands it to cache_payload. The topic is not looked at.
boost::asio::awaitable<void> handle_position_message(std::string_view topic, std::string_view payload);

}  // namespace tarnwick
