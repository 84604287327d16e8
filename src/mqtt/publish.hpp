// MQTT_CLIENT, the process-wide publishing handle, and the publish call of alarm publication.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mqtt/client.hpp"

namespace tarnwick::mqtt {

// Empty until the MQTT step stores the client; then only read. The lock is only held to take a
// copy of the client, never while a publish waits for room.
class MqttClientCell {
public:
    void store(MqttClient client);
    bool empty() const;
    // Hands one QoS 0 message (retain off) to the stored client. Returns false when the cell
    // is empty or the client refused the message (it logs why).
    bool publish(std::string_view topic, std::string_view payload);
    // The same through MqttClient::publish_waiting: waits a bounded time for room in a full queue.
    boost::asio::awaitable<bool> publish_waiting(std::string topic, std::string payload);

private:
    mutable std::mutex mutex_;
    std::optional<MqttClient> client_;
};

MqttClientCell& MQTT_CLIENT();

// Publishes on `topic` when MQTT was set up; without a client it does nothing. Never waits for
// the broker; while connected it waits for room in a full queue for at most PUBLISH_ROOM_WAIT
// (alarm events and dispatches are held back, not dropped, by a burst).
boost::asio::awaitable<void> mqtt_publish(std::string topic, std::string payload);

}  // namespace tarnwick::mqtt
