// The device dispatch of alarms reaches the gateway's up topic on a real broker.
#include "sound/dispatch.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "alarm/tables.hpp"
#include "base/hex.hpp"
#include "json/json.hpp"
#include "jt808/serial.hpp"
#include "jt808/text_frame.hpp"
#include "main/config.hpp"
#include "mqtt/event_loop.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "mqtt/options.hpp"
#include "mqtt/publish.hpp"
#include "ruvex/frame.hpp"
#include "sound/alarm_type_names.hpp"
#include "support/backends.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Splits the subscriber's output at newlines. The trailing newline makes no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

TEST(SoundDispatchIt, PublishesTheEnvelopeOnTheUpTopic) {
    std::string uri;
    // Needs an MQTT broker URI from the environment.
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
    // Topics of this test alone; set before anything reads the configuration.
    const std::string up = "/twc-test/sound-up/" + std::to_string(getpid());
    // The process id keeps the topics apart from other test processes on the same broker.
    const std::string down = "/twc-test/sound-down/" + std::to_string(getpid());
    // Overwrites any existing value. This must come before the first CONFIG() call, which the
    // asserts below confirm.
    setenv("TWC_TARNVALE_UP_TOPIC", up.c_str(), 1);
    setenv("TWC_TARNVALE_DOWN_TOPIC", down.c_str(), 1);
    ASSERT_EQ(CONFIG().tarnvale_up_topic, up);
    ASSERT_EQ(CONFIG().tarnvale_down_topic, down);

    test::LogCapture logs;
    test::Pool pool;
    auto settings = mqtt::mqtt_options_from_uri(uri);
    ASSERT_TRUE(settings.ok());
    auto [client, loop] = mqtt::create_mqtt_client(pool.io.get_executor(), settings->options);
    // Stored in the shared client slot, which the probes below publish through.
    mqtt::MQTT_CLIENT().store(client);
    auto ex = loop.executor();
    // The message handler ignores everything received; this test only publishes.
    asio::co_spawn(ex, mqtt::mqtt_event_loop(std::move(loop), [](auto, auto) -> asio::awaitable<void> { co_return; }),
                   asio::detached);
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 5s));

    auto broker = settings->options;
    // -v prints "topic payload" on each line. -W makes mosquitto_sub exit after 40 seconds if the
    // test hangs.
    test::Child sub(
        {"mosquitto_sub", "-h", broker.host, "-p", std::to_string(broker.port), "-t", up, "-v", "-W", "40"});
    // Probes until the subscriber sees one: its subscription is then in place.
    bool subscribed = false;
    // At most 50 probes of 200 ms each, so about 10 seconds before giving up.
    for (int i = 0; i < 50 && !subscribed; ++i) {
        (void)mqtt::MQTT_CLIENT().publish(up, "probe");
        subscribed = sub.wait_for_output(up + " probe\n", 200ms);
    }
    ASSERT_TRUE(subscribed);

    {
        // Rule sos-1 has sound code 3 and text "spoken". With a code set, the frames carry the
        // alarm type name instead of this text.
        AlarmSoundTable table{{"sos-1", AlarmSound{3, "spoken"}}};
        asio::io_context ioc;
        test::run(ioc, [&]() -> asio::awaitable<bool> {
            auto sounds = co_await ALARM_SOUNDS_BY_ID().write();
            *sounds = std::move(table);
            co_return true;
        }());
    }
    // Read before the sends, because the first alarm's frames use this value. Each alarm takes one
    // serial.
    const std::uint16_t serial = jt808::JT808_SERIAL().load();
    {
        // Built outside the coroutine: GCC 12 mishandles initializer lists inside one.
        const std::string rule = "sos-1";
        const std::string removed_rule = "no-such-rule";
        const std::vector<std::uint64_t> devices{1000, 20000000};
        const std::vector<std::uint64_t> one_device{1000};
        asio::io_context ioc;
        test::run(ioc, [&]() -> asio::awaitable<bool> {
            co_await send_alarm_to_devices(rule, devices);
            // An unknown rule still produces a publish, but with empty lists (want_empty below).
            co_await send_alarm_to_devices(removed_rule, one_device);
            co_return true;
        }());
    }

    const std::string name3(*alarm_type_name(3));
    // Both devices get a text frame. Only 1000 gets a sound message, because 20000000 is above
    // 0xFFFFFF and has no 24-bit address.
    GatewayDispatch first{std::vector<MacPayload>{{1000, *jt808::build_jt808_text_frame(1000, serial, name3)},
                                                  {20000000, *jt808::build_jt808_text_frame(20000000, serial, name3)}},
                          std::nullopt, std::vector<TopicPayload>{{down, ruvex::build_ruvex_message(1000, 3)}}};
    const std::string want_first = up + " " + gateway_envelope(first);
    const std::string want_empty =
        up + R"( [{"cmd":65535,"data":"7b22746370223a5b5d2c22756470223a6e756c6c2c226d717474223a5b5d7d","ver":"v2.0"}])";
    // The empty envelope is published second, so waiting for it means the first one has arrived
    // too.
    ASSERT_TRUE(sub.wait_for_output(want_empty + "\n", 10s)) << sub.out();
    std::vector<std::string> got;
    // Probe lines can still arrive between the real ones; dropping them leaves only the two
    // dispatch lines.
    for (auto& line : lines_of(sub.out()))
        if (line != up + " probe") got.push_back(line);
    // Checks both content and order: one line per send_alarm_to_devices call, in call order.
    EXPECT_EQ(got, (std::vector<std::string>{want_first, want_empty}));
    // The dispatch holds the JSON text in hex; read back it is the dispatch.
    auto envelope = json::from_json<json::Value>(got.front().substr(up.size() + 1));
    ASSERT_TRUE(envelope.ok());
    ASSERT_EQ(envelope->items().size(), 1u);
    EXPECT_EQ(envelope->items()[0].find("data")->as_string(), hex_lower(json::to_json(first)));
    sub.stop();
}

}  // namespace
}  // namespace tarnwick
