// What the device dispatch of one alarm holds, by the rule's sound settings and the device ids.
#include "sound/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "alarm/tables.hpp"
#include "json/json.hpp"
#include "jt808/serial.hpp"
#include "jt808/text_frame.hpp"
#include "main/config.hpp"
#include "ruvex/frame.hpp"
#include "sound/alarm_type_names.hpp"
#include "support/run_task.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

// Replaces the whole shared sound table under its write lock. A fresh io_context per call means
// nothing is left running between cases.
void set_sounds(AlarmSoundTable table) {
    asio::io_context ioc;
    test::run(ioc, [](AlarmSoundTable t) -> asio::awaitable<bool> {
        auto sounds = co_await ALARM_SOUNDS_BY_ID().write();
        *sounds = std::move(t);
        co_return true;
    }(std::move(table)));
}

// Runs one collection to completion and returns what it built, without sending anything.
DeviceMessages collect(const std::string& alarm_id, const std::vector<std::uint64_t>& macs) {
    asio::io_context ioc;
    return test::run(ioc, collect_device_messages(alarm_id, macs));
}

// A failed build marks the test as failed and yields empty bytes, so the comparison that follows
// fails visibly.
std::vector<std::uint8_t> frame(std::uint64_t mac, std::uint16_t serial, std::string_view text) {
    auto f = jt808::build_jt808_text_frame(mac, serial, text);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : std::vector<std::uint8_t>{};
}

// Rules cover a zero code, a code with text, a code without text, text only and neither. A rule
// missing from the table counts as producing nothing.
TEST(DeviceMessages, FollowTheRulesSoundSettings) {
    set_sounds({
        {"s0", {0, "ignored"}},
        {"s3", {3, "not sent"}},
        {"s11", {11, std::nullopt}},
        {"tts", {std::nullopt, "AB"}},
        {"quiet", {std::nullopt, std::nullopt}},
    });
    const std::string down = CONFIG().tarnvale_down_topic;
    const std::string name3(*alarm_type_name(3));
    const std::uint64_t too_long = 10000000000000000ULL;  // no terminal number
    struct Want {
        std::vector<std::pair<std::uint64_t, std::string>> frames;   // device, text
        std::vector<std::pair<std::uint32_t, std::uint8_t>> sounds;  // address, code
    };
    struct Case {
        std::string alarm_id;
        std::vector<std::uint64_t> macs;
        Want want;
    };
    // Code 0 sends nothing, even with text. A sound goes only to addresses up to 0xFFFFFF.
    // Duplicate devices are kept in their order. Code 11 gives a sound message but no text frame.
    // A text-only rule sends its text as frames to devices that have a terminal number.
    const std::vector<Case> cases = {
        {"s0", {1000}, {}},
        {"s3", {1000}, {{{1000, name3}}, {{1000, 3}}}},
        {"s3", {20000000}, {{{20000000, name3}}, {}}},
        {"s3", {0xFFFFFF}, {{{0xFFFFFF, name3}}, {{0xFFFFFF, 3}}}},
        {"s3", {too_long}, {}},
        {"s3", {7, 20000000, 7}, {{{7, name3}, {20000000, name3}, {7, name3}}, {{7, 3}, {7, 3}}}},
        {"s11", {1000}, {{}, {{1000, 11}}}},
        {"tts", {20231, too_long, 20000000}, {{{20231, "AB"}, {20000000, "AB"}}, {}}},
        {"quiet", {1000}, {}},
        {"removed", {1000, 20231}, {}},
        {"tts", {}, {}},
    };
    for (const auto& c : cases) {
        // Read before each collection. The expected frames are built with this value, since the
        // collection uses it and then advances the counter.
        const std::uint16_t serial = jt808::JT808_SERIAL().load();
        DeviceMessages got = collect(c.alarm_id, c.macs);
        // One serial per alarm, taken whether or not a frame was built.
        EXPECT_EQ(jt808::JT808_SERIAL().load(), static_cast<std::uint16_t>(serial + 1)) << c.alarm_id;

        std::vector<MacPayload> want_tcp;
        for (const auto& [mac, text] : c.want.frames) want_tcp.push_back({mac, frame(mac, serial, text)});
        std::vector<TopicPayload> want_mqtt;
        for (const auto& [address, code] : c.want.sounds)
            want_mqtt.push_back({down, ruvex::build_ruvex_message(address, code)});
        // Compared as JSON text, so the payload types need no operator==.
        EXPECT_EQ(json::to_json(got.tcp), json::to_json(want_tcp)) << c.alarm_id << " " << c.macs.size();
        EXPECT_EQ(json::to_json(got.mqtt), json::to_json(want_mqtt)) << c.alarm_id << " " << c.macs.size();
    }
}

TEST(DeviceMessages, DispatchTextOfATextRule) {
    set_sounds({{"tts", {std::nullopt, "AB"}}});
    // Pinning the serial fixes the frame bytes, so the whole dispatch can be compared as literal
    // text.
    jt808::JT808_SERIAL().store(5);
    DeviceMessages got = collect("tts", {20231});
    // udp is left unset and written as null. mqtt is empty because the rule has no sound code.
    GatewayDispatch dispatch{std::move(got.tcp), std::nullopt, std::move(got.mqtt)};
    EXPECT_EQ(
        json::to_json(dispatch),
        R"({"tcp":[{"mac":20231,"data":[126,131,0,0,3,0,0,0,2,2,49,0,5,1,65,66,182,126]}],"udp":null,"mqtt":[]})");
}

TEST(GatewayEnvelope, WrapsTheDispatchAsHex) {
    GatewayDispatch empty{std::vector<MacPayload>{}, std::nullopt, std::vector<TopicPayload>{}};
    // The envelope is an array of one object. cmd is 65535 and "data" holds the dispatch's JSON
    // text as lowercase hex.
    EXPECT_EQ(
        gateway_envelope(empty),
        R"([{"cmd":65535,"data":"7b22746370223a5b5d2c22756470223a6e756c6c2c226d717474223a5b5d7d","ver":"v2.0"}])");
    // The non-ASCII é goes into the hex as its two UTF-8 bytes, c3a9.
    GatewayDispatch one{std::vector<MacPayload>{{1, {126}}}, std::nullopt, std::vector<TopicPayload>{{"t", "é"}}};
    // {"tcp":[{"mac":1,"data":[126]}],"udp":null,"mqtt":[{"topic":"t","data":"é"}]}
    EXPECT_EQ(gateway_envelope(one),
              R"([{"cmd":65535,"data":")"
              "7b22746370223a5b7b226d6163223a312c2264617461223a5b3132365d7d5d2c22756470223a6e756c6c2c"
              "226d717474223a5b7b22746f706963223a2274222c2264617461223a22c3a9227d5d7d"
              R"(","ver":"v2.0"}])");
}

}  // namespace
}  // namespace tarnwick
