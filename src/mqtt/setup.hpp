// The MQTT step of start-up: options from the URI, the client in MQTT_CLIENT, the one
// subscription and the receive task.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "mqtt/event_loop.hpp"

namespace tarnwick::mqtt {

// Opens no connection: the receive task connects on its first poll. Returns whether the
// receive task was started; its failures are logged and passed over.
bool setup_mqtt(boost::asio::any_io_executor workers, std::string_view mqtt_uri, MessageHandler on_message);

}  // namespace tarnwick::mqtt
