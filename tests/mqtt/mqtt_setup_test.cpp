// The MQTT step of start-up: its log lines and what it leaves behind, without a broker.
#include "mqtt/setup.hpp"

#include <gtest/gtest.h>

#include "mqtt/publish.hpp"
#include "mqtt_test_support.hpp"
#include "support/service_env.hpp"

namespace tarnwick::mqtt {
namespace {

using namespace std::chrono_literals;

// Clients stored in MQTT_CLIENT live for the process, so their pool does too.
test::Pool& pool() {
    static auto* p = new test::Pool;
    return *p;
}

TEST(MqttSetup, StepsAndLogLines) {
    test::LogCapture logs;
    test::Recorder rec;

    // Before the step, publishing has no client and does nothing.
    ASSERT_TRUE(MQTT_CLIENT().empty());
    test::wait_for(pool(), []() -> boost::asio::awaitable<bool> {
        co_await mqtt_publish("alarm/out", "x");
        co_return true;
    }());
    EXPECT_EQ(logs.text(), "");

    std::string port = std::to_string(test::free_port());  // nothing listens there
    struct Case {
        std::string uri;
        bool started;
        bool client_stored;
        std::vector<std::string> lines;
    };
    // The cell is process-wide: the cases that must leave it empty come first.
    const Case cases[] = {
        {"localhost:1883", false, false, {"ERROR tarnwick::mqtt: Invalid MQTT URI: Some(Invalid host)\n"}},
        {"127.0.0.1:1883",
         false,
         false,
         {"ERROR tarnwick::mqtt: Invalid MQTT URI: Some(relative URL without a base)\n"}},
        {"mqtt://127.0.0.1:" + port + "/?topic=",
         false,
         true,
         {"INFO tarnwick::mqtt: Connecting to MQTT broker at (\"127.0.0.1\", " + port + ")\n",
          "ERROR tarnwick::mqtt: Failed to subscribe mqtt topic\n"}},
        {"mqtt://127.0.0.1:" + port + "/?topic=in/%23/x",
         false,
         true,
         {"ERROR tarnwick::mqtt: Failed to subscribe mqtt topic\n"}},
        {"mqtt://127.0.0.1:" + port + "/?topic=in%2B",
         false,
         true,
         {"ERROR tarnwick::mqtt: Failed to subscribe mqtt topic\n"}},
        // No broker: the line is written all the same, the receive task reports the failure.
        {"tcp://127.0.0.1:" + port,
         true,
         true,
         {"INFO tarnwick::mqtt: Connecting to MQTT broker at (\"127.0.0.1\", " + port + ")\n",
          "ERROR tarnwick::mqtt: MQTT connection error: cannot connect: Connection refused"}},
    };
    for (const auto& c : cases) {
        auto before = logs.text().size();
        EXPECT_EQ(setup_mqtt(pool().io.get_executor(), c.uri, rec.handler()), c.started) << c.uri;
        EXPECT_EQ(!MQTT_CLIENT().empty(), c.client_stored) << c.uri;
        for (const auto& line : c.lines) {
            EXPECT_TRUE(logs.wait_for(line, 2s)) << c.uri << ": " << line;
            EXPECT_NE(logs.text().find(line, before), std::string::npos) << c.uri << ": " << line;
        }
    }
    EXPECT_EQ(logs.count("Connecting to MQTT broker at"), 4u);
    EXPECT_EQ(logs.count("MQTT connection error"), 1u);  // one receive task only
}

TEST(MqttSetup, PublishRefusalsAreLogged) {
    test::LogCapture logs;
    auto [client, loop] = create_mqtt_client(pool().io.get_executor(), MqttOptions{});
    MQTT_CLIENT().store(client);
    struct Case {
        std::string topic;
        bool accepted;
        const char* line;
    };
    const Case cases[] = {
        {"alarm/out", true, nullptr},
        {"", false, "ERROR tarnwick::mqtt: MQTT publish on topic \"\" refused: empty topic\n"},
        {"alarm/+", false,
         "ERROR tarnwick::mqtt: MQTT publish on topic \"alarm/+\" refused: topic holds a wildcard (+ or #)\n"},
        {"alarm/#", false, "MQTT publish on topic \"alarm/#\" refused: topic holds a wildcard (+ or #)\n"},
        {"alarm/\x1b[2J", false,
         "MQTT publish on topic \"alarm/\\u{1b}[2J\" refused: topic holds a control character\n"},
        {"alarm/\u0085", false, "MQTT publish on topic \"alarm/\u0085\" refused: topic holds a control character\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MQTT_CLIENT().publish(c.topic, "{}"), c.accepted) << c.topic;
        if (c.line) {
            EXPECT_EQ(logs.count(c.line), 1u) << c.topic;
        }
    }
}

}  // namespace
}  // namespace tarnwick::mqtt
