// The receive loop and the client against a real broker.
#include "mqtt/event_loop.hpp"

#include <atomic>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "backends.hpp"
#include "mqtt/client.hpp"
#include "mqtt/options.hpp"
#include "mqtt/publish.hpp"
#include "mqtt_test_support.hpp"
#include "process.hpp"

namespace tarnwick::mqtt {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::Pool;
using test::Recorder;
namespace asio = boost::asio;

// Tests run side by side on one broker: each has an input topic of its own.
std::string input_topic() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("/twc-test/") + info->name() + "/" + std::to_string(getpid());
}

struct Broker {
    std::string host;
    std::string port;
};

Broker broker_of(const std::string& uri) {
    auto s = mqtt_options_from_uri(uri);
    EXPECT_TRUE(s.ok());
    return {s->options.host, std::to_string(s->options.port)};
}

// One message from outside the service.
void outside_publish(const std::string& uri, const std::string& topic, const std::string& payload) {
    auto b = broker_of(uri);
    char path[] = "/tmp/twc-mqtt-payload-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << payload;
    auto r = test::run({"mosquitto_pub", "-h", b.host, "-p", b.port, "-t", topic, "-f", path});
    unlink(path);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Collects `count` messages of `topic` as they arrive at an outside subscriber.
test::Child outside_subscriber(const std::string& uri, const std::string& topic, int count) {
    auto b = broker_of(uri);
    return test::Child(
        {"mosquitto_sub", "-h", b.host, "-p", b.port, "-t", topic, "-C", std::to_string(count), "-W", "40"});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// The service side: a client whose receive loop runs on the pool with the given handler.
struct Service {
    Service(Pool& pool, const std::string& uri, MessageHandler handler, std::string topic = input_topic(),
            std::size_t queue_capacity = MqttOptions{}.connected_queue_capacity) {
        auto settings = mqtt_options_from_uri(uri);
        EXPECT_TRUE(settings.ok());
        settings->options.connected_queue_capacity = queue_capacity;
        auto [c, loop] = create_mqtt_client(pool.io.get_executor(), settings->options);
        client.emplace(c);
        EXPECT_TRUE(client->subscribe(topic).ok());
        auto ex = loop.executor();
        asio::co_spawn(ex, mqtt_event_loop(std::move(loop), std::move(handler)), asio::detached);
    }
    std::optional<MqttClient> client;
};

// Publishes probes until the handler has seen one: the subscription is then in place.
bool wait_subscribed(const std::string& uri, Recorder& rec, std::chrono::seconds limit) {
    const std::string input = input_topic();
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::string probe = "probe-" + std::to_string(i);
        outside_publish(uri, input, probe);
        if (rec.wait_payload(probe, 300ms)) {
            rec.clear();
            return true;
        }
    }
    return false;
}

TEST(MqttEventLoopIt, DeliversInOrderWithDebugLines) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    LogCapture logs;
    Recorder rec;
    Pool pool;
    const std::string input = input_topic();
    Service service(pool, uri, rec.handler(), input);
    ASSERT_TRUE(logs.wait_for("INFO tarnwick::mqtt: Connected to MQTT broker", 5s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));

    // A second client of ours publishes a run of messages on one connection.
    Pool other;
    auto settings = mqtt_options_from_uri(uri);
    auto [sender, sender_loop] = create_mqtt_client(other.io.get_executor(), settings->options);
    // This loop runs off the client's strand: each poll hops over to it.
    asio::co_spawn(other.io.get_executor(),
                   mqtt_event_loop(std::move(sender_loop), [](auto, auto) -> asio::awaitable<void> { co_return; }),
                   asio::detached);
    const int N = 300;
    int sent = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s; sent < N && std::chrono::steady_clock::now() < end;) {
        if (sender.publish(input_topic(), "m" + std::to_string(sent)).ok()) ++sent;
        else std::this_thread::sleep_for(10ms);  // not connected yet: room for 10
    }
    ASSERT_EQ(sent, N);
    ASSERT_TRUE(rec.wait_count(N, 10s)) << rec.got().size();
    auto got = rec.got();
    for (int i = 0; i < N; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].second, "m" + std::to_string(i));

    outside_publish(uri, input_topic(), std::string("{\"type\":\"x\",\"v\":\"\xff\"}\n"));
    ASSERT_TRUE(rec.wait_count(N + 1, 5s));
    EXPECT_EQ(rec.got().back().second, std::string("{\"type\":\"x\",\"v\":\"\xff\"}\n"));
    EXPECT_GE(logs.count("DEBUG tarnwick::mqtt: Received message on topic \"" + input + "\": \"m0\"\n"), 1u);
    EXPECT_EQ(logs.count("Received message on topic \"" + input +
                         "\": "
                         "\"{\\\"type\\\":\\\"x\\\",\\\"v\\\":\\\"\xef\xbf\xbd\\\"}\\n\"\n"),
              1u);
    EXPECT_EQ(logs.count("MQTT connection error"), 0u);
}

TEST(MqttEventLoopIt, HandlerPublishingManyMessagesDoesNotStall) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    LogCapture logs;
    Recorder rec;
    Pool pool;
    std::optional<MqttClient> client;
    std::atomic<int> refused{0};
    const int per_message = 40;
    const std::string out_topic = input_topic() + "/out";
    Service service(pool, uri, [&](std::string_view topic, std::string_view payload) -> asio::awaitable<void> {
        rec.add(topic, payload);
        if (payload.starts_with("probe")) co_return;
        // Like the alarms of one report: many publishes from inside the receive task.
        for (int i = 0; i < per_message; ++i)
            if (!client->publish(out_topic, std::string(payload) + "-" + std::to_string(i)).ok()) ++refused;
    });
    client = service.client;
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 5s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));
    auto sub = outside_subscriber(uri, out_topic, 2 * per_message);
    std::this_thread::sleep_for(300ms);  // the subscriber's own SUBSCRIBE
    outside_publish(uri, input_topic(), "a");
    outside_publish(uri, input_topic(), "b");
    ASSERT_TRUE(rec.wait_count(2, 5s));
    for (int i = 0; i < 200 && sub.running(); ++i) std::this_thread::sleep_for(50ms);
    auto out = lines_of(sub.out());
    ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * per_message));
    EXPECT_EQ(out.front(), "a-0");
    EXPECT_EQ(out.back(), "b-39");
    EXPECT_EQ(refused.load(), 0);
}

// The alarms of a report are published from inside the receive task, which is also where the
// connection's writer runs. With a queue of 4, every report below fills it many times over: each
// publication waits for the writer to make room, and every alarm event and dispatch arrives.
TEST(MqttEventLoopIt, AlarmBurstFromReportHandlingWaitsForRoom) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    LogCapture logs;
    Recorder rec;
    Pool pool;
    const std::string out = input_topic() + "/out";
    const int reports = 3;
    const int alarms_per_report = 40;
    std::atomic<int> refused{0};
    Service service(
        pool, uri,
        [&](std::string_view topic, std::string_view payload) -> asio::awaitable<void> {
            if (payload == "unwaited") {  // the same burst handed over without waiting, then recorded
                for (int i = 0; i < 20; ++i)
                    if (!MQTT_CLIENT().publish(out + "/unwaited", "x")) ++refused;
            }
            rec.add(topic, payload);
            if (payload.starts_with("probe") || payload == "unwaited") co_return;
            // As alarm publication does: the event on the alarm topic, then the device dispatch.
            const std::string report(payload);
            for (int i = 0; i < alarms_per_report; ++i) {
                co_await mqtt_publish(out + "/alarm", report + "-" + std::to_string(i) + std::string(512, '.'));
                co_await mqtt_publish(out + "/up", report + "-" + std::to_string(i));
            }
        },
        input_topic(), 4);
    MQTT_CLIENT().store(*service.client);
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 5s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));

    const int total = reports * alarms_per_report * 2;
    auto b = broker_of(uri);
    test::Child sub({"mosquitto_sub", "-h", b.host, "-p", b.port, "-t", out + "/+", "-v", "-C",
                     std::to_string(total), "-W", "40"});
    std::this_thread::sleep_for(300ms);  // the subscriber's own SUBSCRIBE
    for (int r = 0; r < reports; ++r) outside_publish(uri, input_topic(), "r" + std::to_string(r));
    ASSERT_TRUE(rec.wait_count(reports, 5s));
    for (int i = 0; i < 200 && sub.running(); ++i) std::this_thread::sleep_for(50ms);

    std::vector<std::string> alarm_events;
    std::vector<std::string> dispatches;
    for (const auto& line : lines_of(sub.out())) {
        auto space = line.find(' ');
        std::string payload = line.substr(space + 1);
        payload.erase(payload.find_last_not_of('.') + 1);
        if (line.substr(0, space) == out + "/alarm") alarm_events.push_back(payload);
        if (line.substr(0, space) == out + "/up") dispatches.push_back(payload);
    }
    std::vector<std::string> want;
    for (int r = 0; r < reports; ++r)
        for (int i = 0; i < alarms_per_report; ++i) want.push_back("r" + std::to_string(r) + "-" + std::to_string(i));
    EXPECT_EQ(alarm_events, want);
    EXPECT_EQ(dispatches, want);
    EXPECT_EQ(logs.count("MQTT request queue full"), 0u);

    // The queue really was the limit: without waiting, most of a burst of 20 is dropped.
    outside_publish(uri, input_topic(), "unwaited");
    ASSERT_TRUE(rec.wait_payload("unwaited", 5s));
    EXPECT_GE(refused.load(), 16);
    EXPECT_GE(logs.count("ERROR tarnwick::mqtt: MQTT request queue full (4 waiting, connected), message on topic \"" +
                         out + "/unwaited\" dropped\n"),
              16u);
}

TEST(MqttEventLoopIt, BrokerDownAtStartThenUp) {
    test::PrivateBackend broker("mosquitto");
    std::string uri = broker.get("TWC_TEST_MQTT_URI");
    broker.stop();
    LogCapture logs;
    Recorder rec;
    Pool pool;
    auto settings = mqtt_options_from_uri(uri);
    auto [client, loop] = create_mqtt_client(pool.io.get_executor(), settings->options);
    ASSERT_TRUE(client.subscribe(input_topic()).ok());

    // While there is no connection, ten publishes wait; more are dropped with an error line.
    int accepted = 0;
    for (int i = 0; i < 12; ++i) accepted += client.publish("alarm/out", "held-" + std::to_string(i)).ok();
    EXPECT_EQ(accepted, 10);
    EXPECT_EQ(logs.count("ERROR tarnwick::mqtt: MQTT request queue full"), 2u);

    auto ex = loop.executor();
    asio::co_spawn(ex, mqtt_event_loop(std::move(loop), rec.handler()), asio::detached);
    ASSERT_TRUE(logs.wait_for("ERROR tarnwick::mqtt: MQTT connection error: ", 3s));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(logs.wait_for("ERROR tarnwick::mqtt: MQTT connection error: ", 8s, 2));
    auto pause = std::chrono::steady_clock::now() - first;
    EXPECT_GE(pause, 4900ms);
    EXPECT_LE(pause, 6s);

    // Right after a failed attempt the loop pauses 5 s: time to bring the broker and an outside
    // subscriber up before it connects.
    broker.restart();
    auto sub = outside_subscriber(uri, "alarm/out", 10);
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 10s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));
    for (int i = 0; i < 100 && sub.running(); ++i) std::this_thread::sleep_for(50ms);
    auto out = lines_of(sub.out());
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out.front(), "held-0");
    EXPECT_EQ(out.back(), "held-9");
}

TEST(MqttEventLoopIt, BrokerRestartWithoutSessionsResubscribes) {
    test::PrivateBackend broker("mosquitto");
    std::string uri = broker.get("TWC_TEST_MQTT_URI");
    LogCapture logs;
    Recorder rec;
    Pool pool;
    Service service(pool, uri, rec.handler());
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 5s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));

    broker.restart();  // no persistence: the broker forgets our session and subscription
    ASSERT_TRUE(logs.wait_for("MQTT connection error: ", 5s));
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 15s, 2));
    EXPECT_TRUE(wait_subscribed(uri, rec, 10s));
}

TEST(MqttEventLoopIt, PingsContinueWhileHandlerIsBusy) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    LogCapture logs;
    Recorder rec;
    Pool pool;
    std::atomic<bool> slow_started{false};
    Service service(pool, uri, [&](std::string_view topic, std::string_view payload) -> asio::awaitable<void> {
        if (payload == "slow") {
            slow_started = true;
            // Longer than the broker's 1.5 keep-alive periods (7.5 s) without a poll.
            asio::steady_timer t(co_await asio::this_coro::executor, 10s);
            co_await t.async_wait(asio::use_awaitable);
        }
        rec.add(topic, payload);
    });
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 5s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));
    outside_publish(uri, input_topic(), "slow");
    for (int i = 0; i < 100 && !slow_started; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(slow_started);
    std::this_thread::sleep_for(9s);
    outside_publish(uri, input_topic(), "after");  // lost if the broker had dropped us meanwhile
    ASSERT_TRUE(rec.wait_count(2, 5s));
    // The broker enforces keep-alive coarsely: give it time to act on a silent client.
    std::this_thread::sleep_for(4s);
    outside_publish(uri, input_topic(), "late");
    ASSERT_TRUE(rec.wait_count(3, 5s));
    EXPECT_EQ(rec.got()[0].second, "slow");
    EXPECT_EQ(rec.got()[1].second, "after");
    EXPECT_EQ(rec.got()[2].second, "late");
    EXPECT_EQ(logs.count("MQTT connection error"), 0u);
    EXPECT_EQ(logs.count("Connected to MQTT broker"), 1u);
}

TEST(MqttEventLoopIt, OversizePacketIsSkippedAndConnectionKept) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    LogCapture logs;
    Recorder rec;
    Pool pool;
    Service service(pool, uri, rec.handler());
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 5s));
    ASSERT_TRUE(wait_subscribed(uri, rec, 10s));

    struct Case {
        std::size_t payload;
        bool delivered;
    };
    // Packet size = 1 + length bytes + 2 + topic + payload.
    const std::size_t topic = input_topic().size();
    const Case cases[] = {{10240 - 5 - topic, true}, {10240 - 4 - topic, false}, {20000, false}, {300000, false}};
    for (const auto& c : cases) {
        std::string big(c.payload, 'x');
        outside_publish(uri, input_topic(), big);
        outside_publish(uri, input_topic(), "after-" + std::to_string(c.payload));
        ASSERT_TRUE(rec.wait_payload("after-" + std::to_string(c.payload), 5s)) << c.payload;
        auto got = rec.got();
        ASSERT_GE(got.size(), 1u);
        bool seen = got.size() >= 2 && got[got.size() - 2].second.size() == c.payload;
        EXPECT_EQ(seen, c.delivered) << c.payload;
        rec.clear();
    }
    EXPECT_EQ(logs.count("ERROR tarnwick::mqtt: Skipped an incoming MQTT packet of 10241 bytes (limit 10240)"), 1u);
    EXPECT_EQ(logs.count("Skipped an incoming MQTT packet of " + std::to_string(20000 + 6 + topic) + " bytes"), 1u);
    EXPECT_EQ(logs.count("Skipped an incoming MQTT packet of " + std::to_string(300000 + 6 + topic) + " bytes"), 1u);
    EXPECT_EQ(logs.count("MQTT connection error"), 0u);
}

TEST(MqttEventLoopIt, CredentialsOfProtectedBroker) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_AUTH_URI", uri);
    auto settings = mqtt_options_from_uri(uri);
    ASSERT_TRUE(settings.ok() && settings->options.credentials);
    auto b = broker_of(uri);
    struct Case {
        std::string uri;
        const char* want;
    };
    const Case cases[] = {
        {uri, "INFO tarnwick::mqtt: Connected to MQTT broker"},
        {"mqtt://" + settings->options.credentials->username + ":wrong@" + b.host + ":" + b.port,
         "ERROR tarnwick::mqtt: Could not connect to mqtt broker: not authorized\n"},
        {"mqtt://" + b.host + ":" + b.port, "ERROR tarnwick::mqtt: Could not connect to mqtt broker: not authorized\n"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        Recorder rec;
        Pool pool;
        Service service(pool, c.uri, rec.handler());
        EXPECT_TRUE(logs.wait_for(c.want, 5s)) << c.uri;
        EXPECT_EQ(logs.count("MQTT connection error"), 0u) << c.uri;
    }
}

TEST(MqttEventLoopIt, RefusedConnectionIsRetriedAfterPause) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    LogCapture logs;
    Recorder rec;
    Pool pool;
    // An empty client id without a clean session is refused by every 3.1.1 broker.
    Service service(pool, uri + "?client_id=", rec.handler());
    const std::string line = "ERROR tarnwick::mqtt: Could not connect to mqtt broker: identifier rejected\n";
    ASSERT_TRUE(logs.wait_for(line, 5s));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(logs.wait_for(line, 8s, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 4900ms);
}

}  // namespace
}  // namespace tarnwick::mqtt
