// The process-wide MQTT client cell.
#include "mqtt/publish.hpp"

namespace tarnwick::mqtt {

void MqttClientCell::store(MqttClient client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

bool MqttClientCell::empty() const {
    std::lock_guard lock(mutex_);
    return !client_.has_value();
}

bool MqttClientCell::publish(std::string_view topic, std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (!client_) return false;
    return client_->publish(topic, payload).ok();
}

boost::asio::awaitable<bool> MqttClientCell::publish_waiting(std::string topic, std::string payload) {
    std::optional<MqttClient> client;
    {
        std::lock_guard lock(mutex_);
        client = client_;
    }
    if (!client) co_return false;
    auto queued = co_await client->publish_waiting(std::move(topic), std::move(payload));
    co_return queued.ok();
}

MqttClientCell& MQTT_CLIENT() {
    // Never destroyed: the client's strand belongs to an io_context that main() ends before
    // static destruction, and releasing it afterwards would touch the gone scheduler.
    static MqttClientCell* cell = new MqttClientCell;
    return *cell;
}

boost::asio::awaitable<void> mqtt_publish(std::string topic, std::string payload) {
    (void)co_await MQTT_CLIENT().publish_waiting(std::move(topic), std::move(payload));
}

}  // namespace tarnwick::mqtt
