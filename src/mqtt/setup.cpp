// MQTT step of the start-up sequence.
#include "mqtt/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "mqtt/options.hpp"
#include "mqtt/publish.hpp"

namespace tarnwick::mqtt {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::mqtt";

}  // namespace

bool setup_mqtt(asio::any_io_executor workers, std::string_view mqtt_uri, MessageHandler on_message) {
    // A URI that does not parse or has no host ends the step before any client exists, so
    // MQTT_CLIENT stays empty and mqtt_publish does nothing.
    auto settings = mqtt_options_from_uri(mqtt_uri);
    if (!settings) {
        LOG_ERROR(LOG, "Invalid MQTT URI: Some({})", settings.error().chain());
        return false;
    }
    LOG_INFO(LOG, "Connecting to MQTT broker at ({}, {})", debug_quoted(settings->options.host),
             settings->options.port);

    auto [client, loop] = create_mqtt_client(std::move(workers), std::move(settings->options));
    // Stored before subscribing, so after a refused subscription the cell still holds the client
    // for publishing, though no receive task is started.
    MQTT_CLIENT().store(client);
    if (!client.subscribe(settings->topic)) {
        LOG_ERROR(LOG, "Failed to subscribe mqtt topic");
        return false;
    }
    auto executor = loop.executor();
    // Detached: mqtt_event_loop never returns, so nothing waits on its result.
    asio::co_spawn(executor, mqtt_event_loop(std::move(loop), std::move(on_message)), asio::detached);
    return true;
}

}  // namespace tarnwick::mqtt
