// The JSON text of an alarm event: one device or a group, and the measured value's float rules.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "alarm/alarm_event.hpp"
#include "json/json.hpp"

namespace {

using namespace tarnwick;

// Fixed place and one custom element. The user follows from mac ("u7" for 7), so two macs give two
// distinct texts.
Position device(std::uint64_t mac) {
    Position p;
    p.user = "u" + std::to_string(mac);
    p.mac = mac;
    p.ts = 1000;
    p.longitude = 120.5;
    p.latitude = 30.25;
    p.height = 1.5;
    p.custom_data = {0.1f};
    return p;
}

TEST(AlarmEvent, WritesSixMembersWithItemOrItems) {
    // Position texts written on their own. The expected events must embed them verbatim under item
    // or items.
    const std::string one = json::to_json(device(7));
    const std::string two = json::to_json(device(8));
    struct Case {
        std::string name;
        AlarmEvent event;
        std::string want;
    };
    // Numbers come back in their shortest form, keeping a fraction on whole values: 20.0f writes
    // 20.0, and 36.6f and 0.1f write 36.6 and 0.1. A quote in the id is escaped.
    const std::vector<Case> cases = {
        {"one device",
         {"a1", 2, 1700000000000, device(7), std::nullopt, 20.0f},
         R"({"alarm_id":"a1","level":2,"ts":1700000000000,"item":)" + one + R"(,"items":null,"data":20.0})"},
        {"group",
         {"g", 1, -5, std::nullopt, std::vector<Position>{device(7), device(8)}, 0.0f},
         R"({"alarm_id":"g","level":1,"ts":-5,"item":null,"items":[)" + one + "," + two + R"(],"data":0.0})"},
        {"empty group",
         {"g", 255, 0, std::nullopt, std::vector<Position>{}, 0.1f},
         R"({"alarm_id":"g","level":255,"ts":0,"item":null,"items":[],"data":0.1})"},
        {"neither",
         {"x\"y", 0, 0, std::nullopt, std::nullopt, 36.6f},
         R"({"alarm_id":"x\"y","level":0,"ts":0,"item":null,"items":null,"data":36.6})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_json(c.event), c.want) << c.name;
        // Not read in service; what is written still reads back to the same text.
        auto back = json::from_json<AlarmEvent>(c.want);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(json::to_json(*back), c.want) << c.name;
    }
    // A Position opens with user, then group, then mac. device() sets no group, so the group is
    // null.
    EXPECT_EQ(one.substr(0, 32), R"({"user":"u7","group":null,"mac":)");
}

TEST(AlarmEvent, NonFiniteDataIsWrittenAsNull) {
    // NaN and both infinities have no JSON number form, so each writes null.
    for (float data : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()}) {
        AlarmEvent e{"a", 1, 2, std::nullopt, std::nullopt, data};
        EXPECT_EQ(json::to_json(e), R"({"alarm_id":"a","level":1,"ts":2,"item":null,"items":null,"data":null})");
    }
}

TEST(AlarmEvent, AppendsAfterWhatTheBufferHolds) {
    AlarmEvent e{"a", 1, 2, device(9), std::nullopt, 4.0f};
    const std::string text = json::to_json(e);
    // Appending writes into a growing buffer, after what it holds.
    std::string buffer = "x";
    // The text is added after the existing "x" rather than replacing it.
    json::append_json(buffer, e);
    EXPECT_EQ(buffer, "x" + text);
}

}  // namespace
