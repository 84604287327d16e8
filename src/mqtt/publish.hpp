// MQTT_CLIENT, the process-wide publishing handle, and the publish call of alarm publication.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "mqtt/client.hpp"

namespace tarnwick::mqtt {

// Empty until the MQTT step stores the client; then only read. Publishing never waits on the
// network, so the lock is only held for handing one message over.
class MqttClientCell {
public:
    void store(MqttClient client);
    bool empty() const;
    // Hands one QoS 0 message (retain off) to the stored client. Returns false when the cell
    // is empty or the client refused the message (it logs why).
    bool publish(std::string_view topic, std::string_view payload);

private:
    mutable std::mutex mutex_;
    std::optional<MqttClient> client_;
};

MqttClientCell& MQTT_CLIENT();

// Publishes on `topic` when MQTT was set up; without a client it does nothing. Never waits
// for the broker or for room in a queue.
void mqtt_publish(std::string_view topic, std::string_view payload);

}  // namespace tarnwick::mqtt
