// Position messages: the Payload and PositionData readers, their null rules, their array forms and
// their debug texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "position_data/payload.hpp"
#include "position_data/position_data.hpp"

namespace {

using namespace tarnwick;

struct Case {
    std::string input;
    std::string want;  // "ok" or the error message without its position
};

template <class T>
std::string outcome(const std::string& text) {
    // Yields "ok" on success or only the error's message text, so cases compare as plain strings.
    auto r = json::from_json<T>(text);
    return r ? "ok" : r.error().message;
}

// A report in object form with one member replaced (value "-" drops the key) or added.
std::string report(std::vector<std::pair<std::string, std::string>> changes = {}) {
    // Each change replaces the value of every member with that key, or is appended if no member
    // has it; "-" drops the key, so report({{"mac","-"}}) starts with "ts".
    std::vector<std::pair<std::string, std::string>> members = {
        {"mac", "7"},          {"ts", "1700000000000"}, {"located_by", "1"}, {"reliability", "2"},
        {"sos", "0"},          {"battery", "80"},       {"area", "3"},       {"fence", "4"},
        {"latitude", "30.5"},  {"longitude", "120.25"}, {"height", "1.5"},   {"speed", "0.5"},
        {"custom_data", "[]"},
    };
    for (const auto& [key, value] : changes) {
        bool found = false;
        for (auto& m : members) {
            if (m.first == key) {
                m.second = value;
                found = true;
            }
        }
        if (!found) members.emplace_back(key, value);
    }
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (value == "-") continue;
        // After the opening brace the size is 1, so a comma goes before every member but the first
        // written.
        if (out.size() > 1) out += ',';
        out += '"' + key + "\":" + value;
    }
    return out + "}";
}

std::string message(const std::string& data) { return R"({"type":"position","data":[)" + data + "]}"; }

TEST(Payload, ReadsObjectAndArrayFormsWithTheirErrors) {
    // Keys are case-sensitive ("Type" counts as missing), unknown keys are ignored, duplicates are
    // errors, and array forms need exactly 2 or 13 elements; with mac and ts both dropped only mac
    // is reported.
    const std::vector<Case> cases = {
        {R"({"type":"position","data":[]})", "ok"},
        {R"({"data":[],"qos":1,"type":"Position","extra":{"a":[1,{}]}})", "ok"},
        {R"(["position",[]])", "ok"},
        {R"(["position"])", "invalid length 1, expected struct Payload with 2 elements"},
        {R"([])", "invalid length 0, expected struct Payload with 2 elements"},
        {R"(["position",[],1])", "invalid length 3, expected struct Payload with 2 elements"},
        {R"("position")", "invalid type: string \"position\", expected struct Payload"},
        {R"(null)", "invalid type: unit value, expected struct Payload"},
        {R"({})", "missing field `type`"},
        {R"({"data":[]})", "missing field `type`"},
        {R"({"type":"position"})", "missing field `data`"},
        {R"({"Type":"position","data":[]})", "missing field `type`"},
        {R"({"kind":"position","data":[]})", "missing field `type`"},
        {R"({"type":"a","type":"a","data":[]})", "duplicate field `type`"},
        {R"({"type":"a","data":[],"data":[]})", "duplicate field `data`"},
        {R"({"type":1,"data":[]})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"position","data":null})", "invalid type: unit value, expected a sequence"},
        {message(report()), "ok"},
        {message(report() + "," + report({{"mac", "8"}})), "ok"},
        {message(report({{"rssi", "[1,2]"}, {"Mac", "null"}})), "ok"},
        {message("5"), "invalid type: integer `5`, expected struct PositionData"},
        {message(report({{"latitude", "-"}})), "missing field `latitude`"},
        {message(report({{"custom_data", "-"}})), "missing field `custom_data`"},
        {message(report({{"mac", "-"}, {"ts", "-"}})), "missing field `mac`"},
        {message(report({{"mac", "null"}})), "invalid type: unit value, expected u64"},
        {message(report({{"mac", "-1"}})), "invalid value: integer `-1`, expected u64"},
        {message(report({{"mac", "1.5"}})), "invalid type: floating point `1.5`, expected u64"},
        {message(report({{"battery", "256"}})), "invalid value: integer `256`, expected u8"},
        {message(report({{"area", "65536"}})), "invalid value: integer `65536`, expected u16"},
        {message(report({{"ts", "-5"}})), "ok"},
        {message(report({{"ts", "1e3"}})), "invalid type: floating point `1000.0`, expected i64"},
        {message(report({{"latitude", "\"x\""}})), "invalid type: string \"x\", expected f64"},
        {message(report({{"height", "true"}})), "invalid type: boolean `true`, expected f32"},
        {message(report({{"custom_data", "[1,\"x\"]"}})), "invalid type: string \"x\", expected f32"},
        {message(report({{"custom_data", "{}"}})), "invalid type: map, expected a sequence"},
        {message(R"({"ts":1700000000000,)" + report().substr(1)), "duplicate field `ts`"},
        {message("[7,1,1,2,0,80,3,4,30.5,120.25,1.5,0.5,[]]"), "ok"},
        {message("[7,1,1,2,0,80,3,4,30.5,120.25,1.5,0.5]"),
         "invalid length 12, expected struct PositionData with 13 elements"},
        {message("[7,1,1,2,0,80,3,4,30.5,120.25,1.5,0.5,[],0]"),
         "invalid length 14, expected struct PositionData with 13 elements"},
    };
    // The input is printed on failure because the table mixes object and array forms.
    for (const auto& c : cases) EXPECT_EQ(outcome<Payload>(c.input), c.want) << "input: " << c.input;
}

// Null latitude, longitude, height and speed read as NaN; null custom_data reads as an empty list,
// and null elements inside it as NaN.
TEST(Payload, NullReadsAsNaNOrEmptyCustomData) {
    struct NullCase {
        std::vector<std::pair<std::string, std::string>> changes;
        bool lat_nan, lon_nan, height_nan, speed_nan;
        std::vector<std::string> custom;  // debug texts of the elements
    };
    const std::vector<NullCase> cases = {
        {{}, false, false, false, false, {}},
        {{{"latitude", "null"}}, true, false, false, false, {}},
        {{{"longitude", "null"}}, false, true, false, false, {}},
        {{{"height", "null"}, {"speed", "null"}}, false, false, true, true, {}},
        {{{"custom_data", "null"}}, false, false, false, false, {}},
        {{{"custom_data", "[1.5,null,2]"}}, false, false, false, false, {"1.5", "NaN", "2.0"}},
        {{{"custom_data", "[null]"}}, false, false, false, false, {"NaN"}},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<Payload>(message(report(c.changes)));
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_EQ(r->data.size(), 1u);
        const PositionData& p = r->data[0];
        EXPECT_EQ(std::isnan(p.latitude), c.lat_nan);
        EXPECT_EQ(std::isnan(p.longitude), c.lon_nan);
        EXPECT_EQ(std::isnan(p.height), c.height_nan);
        EXPECT_EQ(std::isnan(p.speed), c.speed_nan);
        std::vector<std::string> custom;
        // Floats print with a decimal point, so the element 2 shows as "2.0".
        for (float f : p.custom_data) custom.push_back(json::debug_text(f));
        EXPECT_EQ(custom, c.custom);
    }
}

TEST(Payload, LatitudeComesBeforeLongitudeInTheArrayForm) {
    // Array order follows the field order, latitude before longitude; 65535 is the largest u16 for
    // area, ts accepts -3, and null custom_data gives an empty list.
    auto r = json::from_json<PositionData>("[7,-3,1,2,3,80,65535,4,30.5,120.25,1.5,0.5,null]");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->mac, 7u);
    EXPECT_EQ(r->ts, -3);
    EXPECT_EQ(r->located_by, 1u);
    EXPECT_EQ(r->reliability, 2u);
    EXPECT_EQ(r->sos, 3u);
    EXPECT_EQ(r->battery, 80u);
    EXPECT_EQ(r->area, 65535u);
    EXPECT_EQ(r->fence, 4u);
    EXPECT_EQ(r->latitude, 30.5);
    EXPECT_EQ(r->longitude, 120.25);
    EXPECT_EQ(r->height, 1.5f);
    EXPECT_EQ(r->speed, 0.5f);
    EXPECT_TRUE(r->custom_data.empty());
}

// Integer 3 for speed prints as "3.0" and the null latitude as NaN, showing that debug text
// follows the parsed values, not the input text.
TEST(Payload, DebugTextShowsKindAndEveryReportField) {
    auto r = json::from_json<Payload>(
        message(report({{"latitude", "null"}, {"custom_data", "[1.5,null]"}, {"speed", "3"}})));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(json::debug_text(*r),
              "Payload { kind: \"position\", data: [PositionData { mac: 7, ts: 1700000000000, located_by: 1, "
              "reliability: 2, sos: 0, battery: 80, area: 3, fence: 4, latitude: NaN, longitude: 120.25, "
              "height: 1.5, speed: 3.0, custom_data: [1.5, NaN] }] }");
}

TEST(Payload, RoundTripThroughTheWriter) {
    // Only read in service, but every form derives from the one declaration: what is written reads
    // back to the same record (NaN through null included).
    auto r = json::from_json<Payload>(message(report({{"height", "null"}, {"custom_data", "[0.1,null]"}}) + "," +
                                              report({{"mac", "18446744073709551615"}})));
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::string text = json::to_json(*r);
    auto again = json::from_json<Payload>(text);
    ASSERT_TRUE(again.ok()) << again.error().text() << " in " << text;
    EXPECT_EQ(json::debug_text(*again), json::debug_text(*r));
    // The writer emits the object form with "type" first, not the array form.
    EXPECT_EQ(text.substr(0, 24), R"({"type":"position","data)");
}

}  // namespace
