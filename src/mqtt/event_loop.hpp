// The receive task: drives the MQTT event loop for the life of the process and hands every
// incoming message to the message handler.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mqtt/client.hpp"

namespace tarnwick::mqtt {

// Handles one incoming message, to its end, before the next packet is read. The views live
// until the handler's awaitable completes.
using MessageHandler = std::function<boost::asio::awaitable<void>(std::string_view topic, std::string_view payload)>;

// Never returns. Best run on `loop.executor()`, where polling needs no hop.
boost::asio::awaitable<void> mqtt_event_loop(EventLoop loop, MessageHandler on_message);

}  // namespace tarnwick::mqtt
