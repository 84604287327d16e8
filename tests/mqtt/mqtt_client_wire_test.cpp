// The client against a scripted peer on loopback: the bytes it sends, and how it treats a
// broker that falls silent.
#include "mqtt/client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mqtt/codec.hpp"
#include "mqtt/event_loop.hpp"
#include "mqtt_test_support.hpp"

namespace tarnwick::mqtt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A listening loopback socket with blocking helpers to play the broker's part.
class ScriptedBroker {
public:
    // A small receive buffer makes a broker that does not read hold the client's writes back soon.
    explicit ScriptedBroker(int receive_buffer = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listener_, 4);
    }
    ~ScriptedBroker() {
        if (peer_ >= 0) close(peer_);
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

    bool accept_within(std::chrono::milliseconds limit) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        if (peer_ >= 0) close(peer_);
        peer_ = accept(listener_, nullptr, nullptr);
        buffer_.clear();
        return peer_ >= 0;
    }
    // The next whole packet from the client (first byte + body), or "" on timeout / close.
    std::string next_packet(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto h = mqtt_codec::parse_fixed_header(buffer_);
            if (h.ok() && h->has_value() && buffer_.size() >= (*h)->packet_size()) {
                std::string packet = buffer_.substr(0, (*h)->packet_size());
                buffer_.erase(0, (*h)->packet_size());
                return packet;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{peer_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
            char chunk[4096];
            auto n = read(peer_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void drop() {
        close(peer_);
        peer_ = -1;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

TEST(MqttClientWire, ConnectSubscribeAndSilentBroker) {
    test::LogCapture logs;
    test::Recorder rec;
    ScriptedBroker broker;
    test::Pool pool;
    MqttOptions options;
    options.client_id = "tarnwick-collector-x";
    options.host = "127.0.0.1";
    options.port = broker.port();
    options.credentials = Credentials{"u", ""};
    auto [client, loop] = create_mqtt_client(pool.io.get_executor(), options);
    ASSERT_TRUE(client.subscribe("/tarnvale/redirect").ok());
    auto ex = loop.executor();
    asio::co_spawn(ex, mqtt_event_loop(std::move(loop), rec.handler()), asio::detached);

    const std::string connect = *mqtt_codec::encode_connect({"tarnwick-collector-x", "u", "", 5, false});
    const std::string subscribe_tail = bytes({0x00, 0x12}) + "/tarnvale/redirect" + bytes({0x00});

    // First connection: the broker keeps no session; it answers once and then falls silent.
    ASSERT_TRUE(broker.accept_within(2s));
    EXPECT_EQ(broker.next_packet(2s), connect);  // user name, empty password, keep-alive 5, session kept
    broker.send(bytes({0x20, 0x02, 0x00, 0x00}));
    std::string sub = broker.next_packet(2s);
    ASSERT_GE(sub.size(), 4u);
    EXPECT_EQ(sub.substr(0, 2), bytes({0x82, 0x17}));
    EXPECT_EQ(sub.substr(4), subscribe_tail);
    broker.send(sub.substr(2, 2).insert(0, bytes({0x90, 0x03})) + bytes({0x00}));  // SUBACK
    // A message on a topic the service never subscribed to is handled like any other. It comes
    // a second into the first period, so the second ping is due well before the close.
    std::this_thread::sleep_for(1s);
    broker.send(*mqtt_codec::encode_publish("some/other/topic", "x"));
    ASSERT_TRUE(rec.wait_count(1, 2s));
    EXPECT_EQ(rec.got()[0].first, "some/other/topic");

    // Pings come every 5 s; the silent broker is given up two periods after its last packet.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(broker.next_packet(7s), bytes({0xc0, 0x00}));
    EXPECT_EQ(broker.next_packet(7s), bytes({0xc0, 0x00}));
    ASSERT_TRUE(
        logs.wait_for("ERROR tarnwick::mqtt: MQTT connection error: no packet from the broker for 10 s\n", 10s));
    auto gone = std::chrono::steady_clock::now() - start;
    EXPECT_GE(gone, 9900ms);
    EXPECT_LE(gone, 10500ms);

    // The loop comes back after its pause; the broker (still) has no session, so the
    // subscription is sent again.
    ASSERT_TRUE(broker.accept_within(8s));
    EXPECT_EQ(broker.next_packet(2s), connect);
    broker.send(bytes({0x20, 0x02, 0x00, 0x00}));
    std::string again = broker.next_packet(2s);
    ASSERT_GE(again.size(), 4u);
    EXPECT_EQ(again.substr(4), subscribe_tail);
    EXPECT_NE(again.substr(2, 2), sub.substr(2, 2));  // a fresh packet id
    EXPECT_TRUE(logs.wait_for("Connected to MQTT broker", 1s, 2));
}

// What a poller saw until the connection failed: when the last event came, and the failure.
struct PolledUntilFailure {
    std::chrono::steady_clock::time_point last_event;
    std::chrono::steady_clock::time_point failed;
    std::string error;
};

asio::awaitable<PolledUntilFailure> poll_until_failure(EventLoop loop) {
    PolledUntilFailure out;
    for (;;) {
        auto event = co_await loop.poll();
        auto now = std::chrono::steady_clock::now();
        if (!event) {
            out.failed = now;
            out.error = event.error().chain();
            co_return out;
        }
        out.last_event = now;
    }
}

// A broker that answers for a while and then falls silent is given up two keep-alive periods
// after the last packet the client got, not a ping period later; pings go out every period
// until then.
TEST(MqttClientWire, SilentBrokerIsGivenUpTwoPeriodsAfterItsLastPacket) {
    using Clock = std::chrono::steady_clock;
    constexpr auto KEEP_ALIVE = 1s;
    constexpr auto SLACK = 200ms;
    struct Case {
        const char* silent;
        int pings_answered;
        std::chrono::milliseconds answer_delay;  // from each of those pings to its PINGRESP
        std::chrono::milliseconds message_at;    // a PUBLISH, this long after the CONNACK; 0: none
    };
    const Case cases[] = {
        {"right after the CONNACK", 0, 0ms, 0ms},
        {"after two pings answered at once", 2, 0ms, 0ms},
        {"after a ping answered late in its period", 1, 600ms, 0ms},
        {"after a message in the middle of a period", 0, 0ms, 1500ms},
    };
    const std::string pingreq = bytes({0xc0, 0x00});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silent);
        ScriptedBroker broker;
        std::promise<PolledUntilFailure> polled;
        test::Pool pool;
        MqttOptions options;
        options.client_id = "c";
        options.host = "127.0.0.1";
        options.port = broker.port();
        options.keep_alive = KEEP_ALIVE;
        auto [client, loop] = create_mqtt_client(pool.io.get_executor(), options);
        auto ex = loop.executor();
        asio::co_spawn(ex, poll_until_failure(std::move(loop)), [&](std::exception_ptr e, PolledUntilFailure p) {
            if (e) polled.set_exception(e);
            else polled.set_value(std::move(p));
        });

        ASSERT_TRUE(broker.accept_within(2s));
        ASSERT_NE(broker.next_packet(2s), "");
        broker.send(bytes({0x20, 0x02, 0x00, 0x00}));
        const auto connack = Clock::now();
        // Arrival times of the client's pings; reads them until `until` or the close.
        std::vector<Clock::time_point> pings;
        auto read_pings = [&](Clock::time_point until) {
            for (auto left = until - Clock::now(); left > 0s; left = until - Clock::now()) {
                std::string p = broker.next_packet(std::chrono::ceil<std::chrono::milliseconds>(left));
                if (p.empty()) return;
                EXPECT_EQ(p, pingreq);
                pings.push_back(Clock::now());
            }
        };
        for (int i = 0; i < c.pings_answered; ++i) {
            ASSERT_EQ(broker.next_packet(KEEP_ALIVE + SLACK), pingreq);
            pings.push_back(Clock::now());
            std::this_thread::sleep_for(c.answer_delay);
            broker.send(bytes({0xd0, 0x00}));
        }
        if (c.message_at > 0ms) {
            read_pings(connack + c.message_at);
            broker.send(*mqtt_codec::encode_publish("in", "x"));
        }
        read_pings(Clock::now() + 4 * KEEP_ALIVE);  // silence: the broker only reads
        auto failure = polled.get_future();
        ASSERT_EQ(failure.wait_for(1s), std::future_status::ready);
        auto got = failure.get();

        EXPECT_EQ(got.error, "no packet from the broker for 2 s");
        auto silence = got.failed - got.last_event;
        EXPECT_GE(silence, 2 * KEEP_ALIVE);
        EXPECT_LE(silence, 2 * KEEP_ALIVE + SLACK) << std::chrono::duration<double>(silence).count() << " s";
        // A ping in every period up to the close.
        ASSERT_FALSE(pings.empty());
        EXPECT_LE(pings.front() - connack, KEEP_ALIVE + SLACK);
        for (std::size_t i = 1; i < pings.size(); ++i) {
            EXPECT_GE(pings[i] - pings[i - 1], KEEP_ALIVE - SLACK) << i;
            EXPECT_LE(pings[i] - pings[i - 1], KEEP_ALIVE + SLACK) << i;
        }
        EXPECT_LE(got.failed - pings.back(), KEEP_ALIVE + SLACK);
    }
}

TEST(MqttClientWire, SubscriptionAfterReconnect) {
    struct Case {
        bool acknowledged;     // the SUBACK came before the connection dropped
        bool session_present;  // the broker's flag on reconnecting
        bool subscribes_again;
    };
    const Case cases[] = {
        {true, true, false},
        {true, false, true},
        {false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "acknowledged " << c.acknowledged << ", session present " << c.session_present);
        test::LogCapture logs;
        test::Recorder rec;
        ScriptedBroker broker;
        test::Pool pool;
        MqttOptions options;
        options.client_id = "c";
        options.host = "127.0.0.1";
        options.port = broker.port();
        auto [client, loop] = create_mqtt_client(pool.io.get_executor(), options);
        ASSERT_TRUE(client.subscribe("in").ok());
        auto ex = loop.executor();
        asio::co_spawn(ex, mqtt_event_loop(std::move(loop), rec.handler()), asio::detached);

        ASSERT_TRUE(broker.accept_within(2s));
        ASSERT_NE(broker.next_packet(2s), "");
        broker.send(bytes({0x20, 0x02, 0x00, 0x00}));
        std::string sub = broker.next_packet(2s);
        ASSERT_EQ(sub.substr(0, 1), bytes({0x82}));
        if (c.acknowledged) broker.send(bytes({0x90, 0x03}) + sub.substr(2, 2) + bytes({0x00}));
        broker.send(*mqtt_codec::encode_publish("in", "before"));
        ASSERT_TRUE(rec.wait_count(1, 2s));

        broker.drop();
        ASSERT_TRUE(logs.wait_for("MQTT connection error: connection closed by the broker", 2s));
        ASSERT_TRUE(broker.accept_within(8s));
        ASSERT_NE(broker.next_packet(2s), "");
        broker.send(bytes({0x20, 0x02, c.session_present ? 0x01 : 0x00, 0x00}));
        std::string next = broker.next_packet(2s);  // the first ping is 5 s away
        EXPECT_EQ(next.substr(0, 1) == bytes({0x82}), c.subscribes_again) << next.size();
        broker.send(*mqtt_codec::encode_publish("in", "after"));
        EXPECT_TRUE(rec.wait_count(2, 2s));
    }
}

// Publishes whose write was cut short by a lost connection go out on the next one: every
// message arrives, in order, once as a whole packet.
TEST(MqttClientWire, PublishesOfAFailedWriteGoOutOnTheNextConnection) {
    test::LogCapture logs;
    test::Recorder rec;
    ScriptedBroker broker(64 * 1024);
    test::Pool pool;
    MqttOptions options;
    options.client_id = "c";
    options.host = "127.0.0.1";
    options.port = broker.port();
    options.keep_alive = 1s;  // a broker that neither reads nor answers is given up after 2 s
    auto [client, loop] = create_mqtt_client(pool.io.get_executor(), options);
    auto ex = loop.executor();
    asio::co_spawn(ex, mqtt_event_loop(std::move(loop), rec.handler()), asio::detached);

    ASSERT_TRUE(broker.accept_within(2s));
    ASSERT_NE(broker.next_packet(2s), "");
    broker.send(bytes({0x20, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 2s));

    // Far more than the socket buffers hold, so the writer is stuck mid-write when the
    // connection is given up.
    constexpr int count = 100;
    for (int i = 0; i < count; ++i) {
        std::string payload = fmt::format("{:08}", i) + std::string(100 * 1024, 'x');
        ASSERT_TRUE(client.publish("out", payload).ok()) << i;
    }
    ASSERT_TRUE(logs.wait_for("MQTT connection error: ", 5s));

    std::vector<int> got;
    auto collect = [&](std::chrono::milliseconds limit, bool answer_pings) {
        auto end = std::chrono::steady_clock::now() + 10s;  // answered pings alone never end the stream
        for (std::string p = broker.next_packet(limit); !p.empty() && std::chrono::steady_clock::now() < end;
             p = broker.next_packet(limit)) {
            auto header = mqtt_codec::parse_fixed_header(p);
            ASSERT_TRUE(header.ok() && header->has_value());
            auto packet = mqtt_codec::decode_from_broker(**header, std::string_view(p).substr((*header)->header_size));
            if (!packet.ok()) {  // PINGREQ: answered on the live connection, so it is kept
                if (answer_pings) broker.send(bytes({0xd0, 0x00}));
                continue;
            }
            auto* publish = std::get_if<mqtt_codec::Publish>(&*packet);
            if (!publish) continue;
            got.push_back(std::stoi(std::string(publish->payload.substr(0, 8))));
            if (got.size() == count) return;
        }
    };
    collect(2s, false);  // what the first connection handed to its socket before it was closed
    ASSERT_LT(got.size(), static_cast<std::size_t>(count));
    ASSERT_TRUE(broker.accept_within(8s));
    ASSERT_NE(broker.next_packet(2s), "");
    broker.send(bytes({0x20, 0x02, 0x01, 0x00}));
    collect(2s, true);
    std::vector<int> want(count);
    for (int i = 0; i < count; ++i) want[i] = i;
    EXPECT_EQ(got, want);
}

// A client connected to a broker that never reads: the writer gets stuck and the queue fills.
struct StuckBroker {
    StuckBroker() {
        MqttOptions options;
        options.client_id = "c";
        options.host = "127.0.0.1";
        options.port = broker.port();
        options.keep_alive = 60s;
        options.request_capacity = 1;
        options.connected_queue_capacity = 2;
        options.publish_room_wait = BOUND;
        auto [c, loop] = create_mqtt_client(pool.io.get_executor(), options);
        client.emplace(c);
        auto ex = loop.executor();
        asio::co_spawn(ex, mqtt_event_loop(std::move(loop), rec.handler()), asio::detached);
        EXPECT_TRUE(broker.accept_within(2s));
        EXPECT_NE(broker.next_packet(2s), "");
        broker.send(bytes({0x20, 0x02, 0x00, 0x00}));
        EXPECT_TRUE(logs.wait_for("Connected to MQTT broker", 2s));
    }

    struct Outcome {
        bool queued = false;
        std::chrono::steady_clock::duration took{};
    };
    asio::awaitable<Outcome> publish(std::string payload) {
        auto start = std::chrono::steady_clock::now();
        auto r = co_await client->publish_waiting("out", std::move(payload));
        co_return Outcome{r.ok(), std::chrono::steady_clock::now() - start};
    }
    // 1 MiB messages, far more than the socket buffers take, until one is not queued.
    asio::awaitable<Outcome> fill() {
        for (int i = 0; i < 100; ++i) {
            auto outcome = co_await publish(std::string(1 << 20, 'x'));
            if (!outcome.queued) co_return outcome;
        }
        co_return Outcome{true, {}};
    }

    static constexpr std::chrono::milliseconds BOUND{1500};
    test::LogCapture logs;
    test::Recorder rec;
    ScriptedBroker broker{64 * 1024};
    test::Pool pool;
    std::optional<MqttClient> client;
};

const std::string DROPPED_CONNECTED =
    "ERROR tarnwick::mqtt: MQTT request queue full (2 waiting, connected), message on topic \"out\" dropped\n";
const std::string DROPPED_NOT_CONNECTED = " waiting, not connected), message on topic \"out\" dropped\n";

// A publish that finds the queue full waits for room only as long as its bound; once a wait has
// run out with no room made since, the next publish does not wait at all.
TEST(MqttClientWire, FullQueueWaitIsBounded) {
    StuckBroker s;
    auto first = test::wait_for(s.pool, s.fill());
    EXPECT_FALSE(first.queued);
    EXPECT_GE(first.took, StuckBroker::BOUND);
    EXPECT_LT(first.took, StuckBroker::BOUND + 1500ms);
    auto next = test::wait_for(s.pool, s.publish("y"));
    EXPECT_FALSE(next.queued);
    EXPECT_LT(next.took, 200ms);
    EXPECT_EQ(s.logs.count(DROPPED_CONNECTED), 2u);
    EXPECT_EQ(s.logs.count("MQTT request queue full"), 2u);
}

// A publish waiting when the connection is lost gives up at once, as one made while not
// connected does.
TEST(MqttClientWire, FullQueueWaitEndsWithTheConnection) {
    StuckBroker s;
    std::promise<StuckBroker::Outcome> filled;
    asio::co_spawn(s.pool.io, [&]() -> asio::awaitable<void> { filled.set_value(co_await s.fill()); }, asio::detached);
    std::this_thread::sleep_for(500ms);  // the writer is stuck and a publish waits
    EXPECT_EQ(s.logs.count("MQTT request queue full"), 0u);
    s.broker.drop();
    auto lost = filled.get_future().get();
    EXPECT_FALSE(lost.queued);
    EXPECT_LT(lost.took, StuckBroker::BOUND - 500ms);
    ASSERT_TRUE(s.logs.wait_for("MQTT connection error: ", 2s));
    auto disconnected = test::wait_for(s.pool, s.publish("w"));
    EXPECT_FALSE(disconnected.queued);
    EXPECT_LT(disconnected.took, 200ms);
    EXPECT_EQ(s.logs.count("MQTT request queue full"), 2u);
    EXPECT_EQ(s.logs.count(DROPPED_NOT_CONNECTED), 2u);
}

}  // namespace
}  // namespace tarnwick::mqtt
