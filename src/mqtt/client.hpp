// The MQTT client of the service: a handle that publishes and subscribes without waiting, and
// the event loop that the receive task polls for what the broker sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnwick::mqtt {

// How long a publish that finds the queue full waits for room while connected; past it the
// message is dropped with an error line. Bounded because the receive task itself publishes the
// alarms of the report it handles: it is held back for at most this long per message.
inline constexpr std::chrono::seconds PUBLISH_ROOM_WAIT{3};

struct Credentials {
    std::string username;
    std::string password;
};

struct MqttOptions {
    std::string client_id;
    std::string host;
    std::uint16_t port = 1883;
    std::optional<Credentials> credentials;
    std::chrono::seconds keep_alive{5};
    bool clean_session = false;
    // Packets from the broker above this size are skipped (read and thrown away).
    std::size_t max_incoming_packet = 10240;
    // Publishes held while there is no connection; more are dropped with an error line.
    std::size_t request_capacity = 10;
    // Publishes waiting for the writer while connected (a burst of alarms from one report).
    std::size_t connected_queue_capacity = 1000;
    // See PUBLISH_ROOM_WAIT; only publish_waiting waits.
    std::chrono::milliseconds publish_room_wait = PUBLISH_ROOM_WAIT;
    // Time allowed for the TCP connection and the broker's CONNACK.
    std::chrono::seconds connect_timeout{5};
};

// What one poll of the event loop yields.
struct ConnAckEvent {
    bool session_present = false;
    std::uint8_t return_code = 0;  // 0: accepted; 1 to 5: refusals of MQTT 3.1.1
};
struct PublishEvent {
    std::string topic;
    std::string payload;
};
struct OtherEvent {
    std::uint8_t packet_type = 0;  // SUBACK, PINGRESP, ...
};
using Event = std::variant<ConnAckEvent, PublishEvent, OtherEvent>;

struct Session;

// The publishing half. Copies share one session; every member is safe from any thread and
// returns without waiting for the network.
class MqttClient {
public:
    // Queues one QoS 0 publish (retain off). Refused: a topic that is empty, holds "+" or "#",
    // NUL or invalid UTF-8; a full queue (the message is dropped with an error line).
    Result<void> publish(std::string_view topic, std::string_view payload);

    // As publish, but while connected a full queue is waited on, behind the publishes already
    // waiting, for up to `publish_room_wait`; only then, or when not connected, is the message
    // dropped (with the same error line). After a wait has run out, publishes do not wait until
    // the writer makes room again (a broker that stopped reading costs the bound once). The wait
    // suspends the caller without holding a thread or the client's strand, so the connection's
    // writer keeps emptying the queue meanwhile, also when the caller is the receive task.
    boost::asio::awaitable<Result<void>> publish_waiting(std::string topic, std::string payload);

    // Adds a QoS 0 subscription. It is sent once connected, and again after every CONNACK
    // whose session-present flag is 0 (the broker forgot it) or while it is unacknowledged.
    Result<void> subscribe(std::string_view topic_filter);

private:
    friend std::pair<MqttClient, class EventLoop> create_mqtt_client(boost::asio::any_io_executor, MqttOptions);
    explicit MqttClient(std::shared_ptr<Session> s) : session_(std::move(s)) {}
    std::shared_ptr<Session> session_;
};

// The half that talks to the broker. Keep-alive pings and queued publishes are written by
// tasks of the connection itself, so they go out also while the poller is busy elsewhere.
class EventLoop {
public:
    // Connects when there is no connection (the first event is then the CONNACK), else reads
    // the next packet. A failure closes the connection; the next poll connects anew.
    // Cheapest when awaited from a coroutine running on executor().
    boost::asio::awaitable<Result<Event>> poll();

    // The strand that serialises the connection's tasks; the poller best runs on it.
    boost::asio::any_io_executor executor() const;

private:
    friend std::pair<MqttClient, EventLoop> create_mqtt_client(boost::asio::any_io_executor, MqttOptions);
    explicit EventLoop(std::shared_ptr<Session> s) : session_(std::move(s)) {}
    std::shared_ptr<Session> session_;
};

// Creates the client and its event loop; nothing is connected until the first poll.
std::pair<MqttClient, EventLoop> create_mqtt_client(boost::asio::any_io_executor executor, MqttOptions options);

}  // namespace tarnwick::mqtt
