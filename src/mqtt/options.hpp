// Client options of the service's MQTT connection, read from the MQTT URI.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/client.hpp"

namespace tarnwick::mqtt {

inline constexpr std::string_view DEFAULT_INPUT_TOPIC = "/tarnvale/redirect";
inline constexpr std::string_view CLIENT_ID_PREFIX = "tarnwick-collector-";

struct MqttSettings {
    MqttOptions options;
    std::string topic;  // the one input topic
};

// Host required ("Invalid host"), port 1883 unless given, credentials only with a non-empty
// user (both percent-decoded), query keys `client_id` and `topic` (first pair wins).
Result<MqttSettings> mqtt_options_from_uri(std::string_view uri);

}  // namespace tarnwick::mqtt
