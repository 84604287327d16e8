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

MqttClientCell& MQTT_CLIENT() {
    // Never destroyed: the client's strand belongs to an io_context that main() ends before
    // static destruction, and releasing it afterwards would touch the gone scheduler.
    static MqttClientCell* cell = new MqttClientCell;
    return *cell;
}

void mqtt_publish(std::string_view topic, std::string_view payload) { (void)MQTT_CLIENT().publish(topic, payload); }

}  // namespace tarnwick::mqtt
