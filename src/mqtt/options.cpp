// MQTT URI to client options.
#include "mqtt/options.hpp"

#include "base/object_id.hpp"
#include "url/url.hpp"

namespace tarnwick::mqtt {

Result<MqttSettings> mqtt_options_from_uri(std::string_view uri) {
    auto parsed = url::Url::parse(uri);
    if (!parsed) return std::move(parsed).error();
    const url::Url& u = *parsed;

    // An empty host ("mqtt://") can never be reached; it is refused like a missing one.
    auto host = u.host();
    if (!host || host->empty()) return Error("Invalid host");

    MqttSettings settings;
    MqttOptions& o = settings.options;
    o.host = *host;
    o.port = u.port().value_or(1883);

    // The URI carries the user name and password percent-encoded; the broker wants the bytes.
    std::string user = url::percent_decode(u.username());
    if (!user.empty()) o.credentials = Credentials{std::move(user), url::percent_decode(u.password())};

    std::optional<std::string> client_id;
    std::optional<std::string> topic;
    for (auto& [key, value] : u.query_pairs()) {
        if (key == "client_id" && !client_id) client_id = value;
        if (key == "topic" && !topic) topic = value;
    }
    o.client_id = client_id ? std::move(*client_id) : std::string(CLIENT_ID_PREFIX) + new_object_id();
    settings.topic = topic ? std::move(*topic) : std::string(DEFAULT_INPUT_TOPIC);

    o.keep_alive = std::chrono::seconds(5);
    o.clean_session = false;
    o.max_incoming_packet = 10240;
    o.request_capacity = 10;
    return settings;
}

}  // namespace tarnwick::mqtt
