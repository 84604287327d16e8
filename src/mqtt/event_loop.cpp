// MQTT receive loop: connection acknowledgements, incoming messages, pauses after failures.
#include "mqtt/event_loop.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "mqtt/codec.hpp"

namespace tarnwick::mqtt {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::mqtt";

// Waits five seconds on a timer bound to the coroutine's own executor, so the loop resumes where
// it polled; a broker that keeps failing is retried once per pause instead of in a tight loop.
asio::awaitable<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> mqtt_event_loop(EventLoop loop, MessageHandler on_message) {
    for (;;) {
        // Each poll gives either an error or an event; events that are neither ConnAckEvent nor
        // PublishEvent pass both checks below and the loop simply polls again.
        auto event = co_await loop.poll();
        if (!event) {
            LOG_ERROR(LOG, "MQTT connection error: {}", event.error().chain());
            co_await pause();
            continue;
        }
        if (auto* ack = std::get_if<ConnAckEvent>(&*event)) {
            // Return code 0 means the broker accepted the connection; any other code is logged by
            // its name and followed by a pause.
            if (ack->return_code == 0) {
                LOG_INFO(LOG, "Connected to MQTT broker");
            } else {
                LOG_ERROR(LOG, "Could not connect to mqtt broker: {}", mqtt_codec::connack_code_name(ack->return_code));
                co_await pause();
            }
            continue;
        }
        if (auto* message = std::get_if<PublishEvent>(&*event)) {
            LOG_DEBUG(LOG, "Received message on topic {}: {}", debug_quoted(message->topic),
                      debug_quoted(message->payload));
            // A fault in one message's handling must not end the only receive task.
            try {
                // Awaited inline, so no further packet is read until the handler finishes and
                // messages are handled one at a time in arrival order; only std::exception is
                // caught here.
                co_await on_message(message->topic, message->payload);
            } catch (const std::exception& e) {
                LOG_ERROR(LOG, "MQTT message handler failed: {}", e.what());
            }
        }
    }
}

}  // namespace tarnwick::mqtt
