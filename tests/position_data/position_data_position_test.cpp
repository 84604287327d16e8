// Per-device state: the stored JSON text, its null and missing-member rules, the array form of 20 to
// 23 elements, and the debug text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "position_data/position.hpp"

namespace {

using namespace tarnwick;

// Builds a state of edge values: the largest u64 mac, the largest u16 area, a battery of 255, a
// negative change time, a quote inside a text, and NaN both as a field and inside a list.
Position sample_position() {
    Position p;
    // The embedded quote must come out escaped as \" in both the JSON text and the debug text.
    p.user = "u\"1";
    p.group = "g1";
    p.mac = 18446744073709551615u;
    p.ts = 1700000000123;
    p.located_by = 2;
    p.longitude = 120.25;
    // NaN latitude is written as null, and a null latitude is read back as NaN.
    p.latitude = std::numeric_limits<double>::quiet_NaN();
    // Written as 0.1 and not as the longer double expansion of the float, so floats are printed in
    // their own shortest form.
    p.height = 0.1f;
    p.area = 65535;
    p.fence = 4;
    p.sos = 3;
    p.battery = 255;
    p.prev_area = 0;
    // prev_area is 0 while prev_fence is absent, so a zero and an absent optional must give
    // different texts (0 against null).
    p.prev_fence = std::nullopt;
    p.area_change_ts = -1;
    p.fence_change_ts = 1700000000000;
    p.sos_btn_on_ts = 1700000000001;
    p.sos_fall_on_ts = std::nullopt;
    p.prev_battery = 90;
    p.battery_change_ts = 5;
    // The NaN element is written as null inside the list.
    p.custom_data = {1.5f, std::numeric_limits<float>::quiet_NaN()};
    p.prev_custom_data = {36.6f};
    p.custom_data_change_ts = {1, -2};
    return p;
}

// This is the exact to_json text of sample_position(), with members in table order and every
// optional and list present.
const std::string sample_text =
    R"({"user":"u\"1","group":"g1","mac":18446744073709551615,"ts":1700000000123,"located_by":2,)"
    R"("longitude":120.25,"latitude":null,"height":0.1,"area":65535,"fence":4,"sos":3,"battery":255,)"
    R"("prev_area":0,"prev_fence":null,"area_change_ts":-1,"fence_change_ts":1700000000000,)"
    R"("sos_btn_on_ts":1700000000001,"sos_fall_on_ts":null,"prev_battery":90,"battery_change_ts":5,)"
    R"("custom_data":[1.5,null],"prev_custom_data":[36.6],"custom_data_change_ts":[1,-2]})";

// The members a stored state needs at least, in table order.
const std::string minimal_text =
    R"({"user":"u","mac":1,"ts":2,"located_by":0,"longitude":1.0,"latitude":2.0,"height":3.0,)"
    R"("area":1,"fence":2,"sos":0,"battery":50,"area_change_ts":2,"fence_change_ts":2,"prev_battery":50})";

// minimal_text with `member` (a "key":value text) added at the end.
std::string minimal_with(const std::string& member) {
    // Drops the closing brace and appends ",member}"; for example "...,"prev_battery":50}" becomes
    // "...,"prev_battery":50,"speed":1.5}".
    return minimal_text.substr(0, minimal_text.size() - 1) + "," + member + "}";
}

// minimal_text without the members of `keys`.
std::string minimal_without(const std::vector<std::string>& keys) {
    // Each key is cut out in turn; several keys may be given, in any order.
    std::string s = minimal_text;
    for (const auto& key : keys) {
        // The search includes the quotes and the colon, so a key that is only the tail of another
        // key name does not match.
        const auto at = s.find("\"" + key + "\":");
        const auto end = s.find_first_of(",}", at);
        // Erases the member together with its trailing comma. When the member was the last one,
        // the comma before it is left in front of the '}'.
        s.erase(at, end - at + (s[end] == ',' ? 1 : 0));
        // Removes that leftover comma. For example, removing prev_battery leaves "...:2,}", which
        // becomes "...:2}".
        if (s[s.size() - 2] == ',') s.erase(s.size() - 2, 1);
    }
    return s;
}

// Replaces only the first occurrence of `from`.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(Position, WritesAllMembersInTableOrder) {
    EXPECT_EQ(json::to_json(sample_position()), sample_text);
    // Absent optionals and empty lists keep their members.
    Position empty;
    // A default Position still writes all 23 members: absent optionals as null, empty lists as [],
    // and doubles and floats with ".0".
    EXPECT_EQ(json::to_json(empty),
              R"({"user":"","group":null,"mac":0,"ts":0,"located_by":0,"longitude":0.0,"latitude":0.0,"height":0.0,)"
              R"("area":0,"fence":0,"sos":0,"battery":0,"prev_area":null,"prev_fence":null,"area_change_ts":0,)"
              R"("fence_change_ts":0,"sos_btn_on_ts":null,"sos_fall_on_ts":null,"prev_battery":0,)"
              R"("battery_change_ts":null,"custom_data":[],"prev_custom_data":[],"custom_data_change_ts":[]})");
}

TEST(Position, RoundTripKeepsEveryField) {
    // Reads the same text that sample_position() writes, so reading followed by writing must
    // reproduce it byte for byte.
    auto r = json::from_json<Position>(sample_text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(json::to_json(*r), sample_text);
    // Comparing the debug texts covers the NaN fields, which a == comparison would always report
    // as unequal.
    EXPECT_EQ(json::debug_text(*r), json::debug_text(sample_position()));
    // A copy owns its texts and lists.
    Position copy = *r;
    copy.custom_data.push_back(9);
    copy.user += "x";
    EXPECT_EQ(json::to_json(*r), sample_text);
}

TEST(Position, MissingAndNullMembersFollowTheirFieldRules) {
    struct Case {
        std::string input;
        std::string want;  // "ok" and the text written back, or the error message
    };
    // minimal_text as it is written back: the nine members left out appear as null or [], and the
    // doubles and floats gain ".0".
    const std::string written_minimal =
        R"({"user":"u","group":null,"mac":1,"ts":2,"located_by":0,"longitude":1.0,"latitude":2.0,"height":3.0,)"
        R"("area":1,"fence":2,"sos":0,"battery":50,"prev_area":null,"prev_fence":null,"area_change_ts":2,)"
        R"("fence_change_ts":2,"sos_btn_on_ts":null,"sos_fall_on_ts":null,"prev_battery":50,)"
        R"("battery_change_ts":null,"custom_data":[],"prev_custom_data":[],"custom_data_change_ts":[]})";
    const auto written_with = [&](const std::string& from, const std::string& to) {
        return replaced(written_minimal, from, to);
    };
    // The cases below establish these rules. A null list reads as empty. A null element is
    // accepted in the float lists (as NaN) but not in the i64 list. A duplicate key is an error.
    // Unknown keys, and keys that differ only in case, are ignored. Missing required members are
    // reported one at a time, first in table order, whatever order they are removed in. Null is
    // allowed for the float fields but not for texts or integers. Integers are range-checked. A
    // top-level value that is not an object is rejected.
    const std::vector<Case> cases = {
        // Six optionals and three lists left out: absent and empty, written back as null and [].
        {minimal_text, "ok " + written_minimal},
        {minimal_with(R"("custom_data":null,"prev_custom_data":null,"custom_data_change_ts":null)"),
         "ok " + written_minimal},
        {minimal_with(R"("custom_data":[1.5,null])"),
         "ok " + written_with(R"("custom_data":[])", R"("custom_data":[1.5,null])")},
        {minimal_with(R"("prev_custom_data":[null])"),
         "ok " + written_with(R"("prev_custom_data":[])", R"("prev_custom_data":[null])")},
        {minimal_with(R"("custom_data_change_ts":[7,null])"), "invalid type: unit value, expected i64"},
        {minimal_with(R"("custom_data_change_ts":[1.5])"), "invalid type: floating point `1.5`, expected i64"},
        {minimal_with(R"("custom_data":[1,"x"])"), "invalid type: string \"x\", expected f32"},
        {minimal_with(R"("group":null,"prev_area":null,"sos_btn_on_ts":null)"), "ok " + written_minimal},
        {minimal_with(R"("group":"","prev_fence":7)"),
         "ok " +
             replaced(written_with(R"("group":null)", R"("group":"")"), R"("prev_fence":null)", R"("prev_fence":7)")},
        {minimal_with(R"("group":null,"group":null)"), "duplicate field `group`"},
        {minimal_with(R"("custom_data":[],"custom_data":[])"), "duplicate field `custom_data`"},
        {minimal_with(R"("speed":1.5,"User":"x","extra":{"a":[null]})"), "ok " + written_minimal},
        {minimal_without({"height"}), "missing field `height`"},
        {minimal_without({"latitude"}), "missing field `latitude`"},
        {minimal_without({"prev_battery"}), "missing field `prev_battery`"},
        {minimal_without({"mac", "user"}), "missing field `user`"},
        {minimal_without({"prev_battery", "mac"}), "missing field `mac`"},
        {replaced(minimal_without({"user"}), "{", R"({"User":"u",)"), "missing field `user`"},
        {R"({"battery":1})", "missing field `user`"},
        {R"({"user":"u","battery":1})", "missing field `mac`"},
        {written_with(R"("height":3.0)", R"("height":null)"),
         "ok " + written_with(R"("height":3.0)", R"("height":null)")},
        {written_with(R"("longitude":1.0,"latitude":2.0)", R"("longitude":null,"latitude":null)"),
         "ok " + written_with(R"("longitude":1.0,"latitude":2.0)", R"("longitude":null,"latitude":null)")},
        {written_with(R"("user":"u")", R"("user":null)"), "invalid type: unit value, expected a string"},
        {written_with(R"("mac":1)", R"("mac":null)"), "invalid type: unit value, expected u64"},
        {written_with(R"("area_change_ts":2)", R"("area_change_ts":null)"), "invalid type: unit value, expected i64"},
        {written_with(R"("battery":50)", R"("battery":256)"), "invalid value: integer `256`, expected u8"},
        {written_with(R"("battery":50)", R"("battery":255)"),
         "ok " + written_with(R"("battery":50)", R"("battery":255)")},
        {written_with(R"("mac":1)", R"("mac":-1)"), "invalid value: integer `-1`, expected u64"},
        {written_with(R"("ts":2)", R"("ts":1.5)"), "invalid type: floating point `1.5`, expected i64"},
        {written_with(R"("ts":2)", R"("ts":-2)"), "ok " + written_with(R"("ts":2)", R"("ts":-2)")},
        {written_with(R"("prev_area":null)", R"("prev_area":65536)"), "invalid value: integer `65536`, expected u16"},
        {written_with(R"("longitude":1.0)", R"("longitude":"1")"), "invalid type: string \"1\", expected f64"},
        {"null", "invalid type: unit value, expected struct Position"},
        {"5", "invalid type: integer `5`, expected struct Position"},
        {R"("u")", "invalid type: string \"u\", expected struct Position"},
        {"true", "invalid type: boolean `true`, expected struct Position"},
    };
    // A success is compared as "ok " plus the written-back text; a failure is compared by its
    // message alone.
    for (const auto& c : cases) {
        auto r = json::from_json<Position>(c.input);
        EXPECT_EQ(r ? "ok " + json::to_json(*r) : r.error().message, c.want) << "input: " << c.input;
    }
}

TEST(Position, MembersInAnyOrderAreWrittenInTableOrder) {
    // Members are given in reverse order. Height, latitude and longitude are given as integers,
    // and they are still written as 3.0, 2.0 and 1.0.
    auto r = json::from_json<Position>(
        R"({"prev_battery":50,"fence_change_ts":2,"area_change_ts":2,"battery":50,"sos":0,"fence":2,"area":1,)"
        R"("custom_data_change_ts":[3],"height":3,"latitude":2,"longitude":1,"located_by":0,"ts":2,"mac":1,"group":"g","user":"u"})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(json::to_json(*r),
              R"({"user":"u","group":"g","mac":1,"ts":2,"located_by":0,"longitude":1.0,"latitude":2.0,"height":3.0,)"
              R"("area":1,"fence":2,"sos":0,"battery":50,"prev_area":null,"prev_fence":null,"area_change_ts":2,)"
              R"("fence_change_ts":2,"sos_btn_on_ts":null,"sos_fall_on_ts":null,"prev_battery":50,)"
              R"("battery_change_ts":null,"custom_data":[],"prev_custom_data":[],"custom_data_change_ts":[3]})");
}

TEST(Position, ArrayFormTakesTwentyToTwentyThreeElements) {
    // Longitude comes before latitude here (the position report has them the other way round).
    const std::vector<std::string> values = {R"("u")", "null", "7",  "8",    "1",          "120.25", "30.5", "null",
                                             "3",      "4",    "0",  "80",   "null",       "2",      "9",    "10",
                                             "null",   "11",   "70", "null", "[1.5,null]", "[2]",    "[12]"};
    // Joins the first n values; values.at() throws for any n beyond 23.
    const auto array_of = [&](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + values.at(i);
        return s + "]";
    };
    struct Case {
        std::size_t elements;
        std::string want;  // error message, or the lists as written after reading
    };
    // Any length below 20 fails, and its message still names 23 elements. Each length from 20 to
    // 22 leaves the later lists empty.
    const std::vector<Case> cases = {
        {0, "invalid length 0, expected struct Position with 23 elements"},
        {19, "invalid length 19, expected struct Position with 23 elements"},
        {20, R"("custom_data":[],"prev_custom_data":[],"custom_data_change_ts":[]})"},
        {21, R"("custom_data":[1.5,null],"prev_custom_data":[],"custom_data_change_ts":[]})"},
        {22, R"("custom_data":[1.5,null],"prev_custom_data":[2.0],"custom_data_change_ts":[]})"},
        {23, R"("custom_data":[1.5,null],"prev_custom_data":[2.0],"custom_data_change_ts":[12]})"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<Position>(array_of(c.elements));
        if (!r) {
            EXPECT_EQ(r.error().message, c.want) << c.elements;
            continue;
        }
        const std::string text = json::to_json(*r);
        // Only the tail from "custom_data" onward differs between the accepted lengths. The [2] in
        // the input is written back as [2.0].
        EXPECT_EQ(text.substr(text.find(R"("custom_data")")), c.want) << c.elements;
        // The fields before the lists must land in the same place for every accepted length:
        // longitude from element 5, latitude from 6, height (null, so NaN) from 7, prev_fence from
        // 13, sos_fall_on_ts from 17 and prev_battery from 18.
        EXPECT_EQ(r->longitude, 120.25);
        EXPECT_EQ(r->latitude, 30.5);
        EXPECT_TRUE(std::isnan(r->height));
        EXPECT_EQ(r->prev_fence, std::optional<std::uint16_t>(2));
        EXPECT_EQ(r->sos_fall_on_ts, std::optional<std::int64_t>(11));
        EXPECT_EQ(r->prev_battery, 70u);
    }
    std::string too_long = array_of(23);
    // Inserts ",[]" before the closing bracket, which gives 24 elements.
    too_long.insert(too_long.size() - 1, ",[]");
    EXPECT_EQ(json::from_json<Position>(too_long).error().message,
              "invalid length 24, expected struct Position with 23 elements");
}

TEST(Position, DebugTextListsAllFields) {
    // The debug text shows optionals as Some(..) or None, spells NaN out, keeps the escaped quote,
    // and separates list elements with ", ".
    EXPECT_EQ(json::debug_text(sample_position()),
              "Position { user: \"u\\\"1\", group: Some(\"g1\"), mac: 18446744073709551615, ts: 1700000000123, "
              "located_by: 2, longitude: 120.25, latitude: NaN, height: 0.1, area: 65535, fence: 4, sos: 3, "
              "battery: 255, prev_area: Some(0), prev_fence: None, area_change_ts: -1, "
              "fence_change_ts: 1700000000000, sos_btn_on_ts: Some(1700000000001), sos_fall_on_ts: None, "
              "prev_battery: 90, battery_change_ts: Some(5), custom_data: [1.5, NaN], prev_custom_data: [36.6], "
              "custom_data_change_ts: [1, -2] }");
}

}  // namespace
