// The quick read of cached positions against the full reader: a text counts exactly when
// json::from_json<Position> reads it, with the same group, area, fence and coordinates, in the
// writer's layout and in every other form the full reader takes or refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "position_data/position.hpp"
#include "position_data/skim.hpp"

namespace tarnwick {
namespace {

Position worker() {
    Position p;
    p.user = "u1";
    p.group = "g1";
    p.mac = 42;
    p.ts = 1700000000123;
    p.located_by = 2;
    p.longitude = 120.25;
    p.latitude = 30.5;
    p.height = 0.1f;
    p.area = 7;
    p.fence = 4;
    p.battery = 80;
    p.prev_area = 6;
    p.area_change_ts = 1700000000000;
    p.fence_change_ts = -1;
    p.sos_btn_on_ts = 5;
    p.prev_battery = 81;
    p.custom_data = {1.5f, std::numeric_limits<float>::quiet_NaN(), 1e-7f, 3e20f};
    p.prev_custom_data = {36.6f};
    p.custom_data_change_ts = {1, -2};
    return p;
}

const std::string text = json::to_json(worker());

// `from` replaced by `to` once in the writer's text of worker().
std::string edited(const std::string& from, const std::string& to) {
    std::string out = text;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The skim's answer and members against the full reader's; "" when they agree.
std::string disagreement(std::string_view value) {
    PositionSkimmer skimmer;
    PositionSkim skim;
    const bool skimmed = skimmer.skim(value, skim);
    const auto full = json::from_json<Position>(value);
    if (skimmed != full.ok())
        return skimmed ? "skimmed, but the full reader refuses it" : "refused, but the full reader reads it";
    if (!skimmed) return "";
    const std::optional<std::string_view> group =
        full->group ? std::optional<std::string_view>(*full->group) : std::nullopt;
    if (skim.group != group) return "group differs";
    if (skim.area != full->area || skim.fence != full->fence) return "area or fence differs";
    if (!same_number(skim.latitude, full->latitude) || !same_number(skim.longitude, full->longitude))
        return "coordinates differ";
    return "";
}

TEST(PositionSkim, AgreesWithTheFullReader) {
    struct Case {
        const char* name;
        std::string value;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"the writer's text", text, true},
        {"no group", edited(R"("group":"g1")", R"("group":null)"), true},
        {"group not UTF-8", edited(R"("group":"g1")", "\"group\":\"g\xff\""), false},
        {"group in UTF-8", edited(R"("group":"g1")", "\"group\":\"\xe7\xbb\x84\""), true},
        {"escaped group", edited(R"("group":"g1")", R"("group":"g\u0031\"")"), true},
        {"control character in user", edited(R"("user":"u1")", "\"user\":\"u\x01\""), false},
        {"no coordinates", edited(R"("longitude":120.25,"latitude":30.5)", R"("longitude":null,"latitude":null)"),
         true},
        {"coordinate with exponent", edited(R"("latitude":30.5)", R"("latitude":3.05e1)"), true},
        {"coordinate beyond 64 bits", edited(R"("latitude":30.5)", R"("latitude":1e400)"), false},
        {"coordinate as text", edited(R"("latitude":30.5)", R"("latitude":"30.5")"), false},
        {"fence at its largest", edited(R"("fence":4)", R"("fence":65535)"), true},
        {"fence beyond 16 bits", edited(R"("fence":4)", R"("fence":65536)"), false},
        {"fence with a fraction", edited(R"("fence":4)", R"("fence":4.0)"), false},
        {"fence negative zero", edited(R"("fence":4)", R"("fence":-0)"), true},
        {"fence with a leading zero", edited(R"("fence":4)", R"("fence":04)"), false},
        {"area as text", edited(R"("area":7)", R"("area":"7")"), false},
        {"mac at its largest", edited(R"("mac":42)", R"("mac":18446744073709551615)"), true},
        {"mac beyond 64 bits", edited(R"("mac":42)", R"("mac":18446744073709551616)"), false},
        {"ts at its smallest", edited(R"("ts":1700000000123)", R"("ts":-9223372036854775808)"), true},
        {"ts beyond 64 bits", edited(R"("ts":1700000000123)", R"("ts":9223372036854775808)"), false},
        {"battery beyond 8 bits", edited(R"("battery":80)", R"("battery":256)"), false},
        {"custom value beyond 32 bits", edited(R"("custom_data":[1.5)", R"("custom_data":[3.5e38)"), false},
        {"custom value of 38 digits", edited(R"("custom_data":[1.5)", R"("custom_data":[)" + std::string(38, '9')),
         true},
        {"custom value of 39 digits", edited(R"("custom_data":[1.5)", R"("custom_data":[)" + std::string(39, '9')),
         false},
        {"custom value of 39 digits within 32 bits",
         edited(R"("custom_data":[1.5)", R"("custom_data":[1)" + std::string(38, '0')), true},
        {"custom value tiny", edited(R"("custom_data":[1.5)", R"("custom_data":[1e-50)"), true},
        {"custom data null", edited(R"("prev_custom_data":[36.6])", R"("prev_custom_data":null)"), true},
        {"custom data empty", edited(R"("prev_custom_data":[36.6])", R"("prev_custom_data":[])"), true},
        {"null timestamp in the list",
         edited(R"("custom_data_change_ts":[1,-2])", R"("custom_data_change_ts":[1,null])"), false},
        {"lists left off", text.substr(0, text.find(R"(,"custom_data":[)")) + "}", true},
        {"two lists left off", text.substr(0, text.find(R"(,"prev_custom_data":[)")) + "}", true},
        {"members in another order", edited(R"("user":"u1","group":"g1")", R"("group":"g1","user":"u1")"), true},
        {"duplicate member", edited(R"("user":"u1")", R"("user":"u1","user":"u2")"), false},
        {"unknown member", edited(R"("user":"u1")", R"("user":"u1","speed":{"a":[1,2]})"), true},
        {"missing member", edited(R"("fence":4,)", ""), false},
        {"whitespace around", " \n" + text + " \t", true},
        {"whitespace inside", edited(R"("fence":4)", R"("fence" : 4)"), true},
        {"trailing text", text + "x", false},
        {"two values", text + text, false},
        {"cut short", text.substr(0, text.size() - 1), false},
        {"empty", "", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::from_json<Position>(c.value).ok(), c.readable) << c.name;
        EXPECT_EQ(disagreement(c.value), "") << c.name << ": " << c.value;
    }
}

TEST(PositionSkim, ArrayFormTakesTheFullReader) {
    const Position p = worker();
    std::string array = "[" + json::to_json(p.user) + "," + json::to_json(p.group) +
                        ",42,1,2,120.25,30.5,0.1,7,4,0,80," + "6,null,1,-1,null,null,81,null]";
    PositionSkimmer skimmer;
    PositionSkim skim;
    ASSERT_TRUE(skimmer.skim(array, skim));
    EXPECT_EQ(skim.group, std::optional<std::string_view>("g1"));
    EXPECT_EQ(skim.fence, 4);
    EXPECT_EQ(disagreement(array), "");
}

// Every single-byte edit of a few writer's texts: deleted, replaced or inserted, with bytes that
// matter to the grammar; and every cut.
TEST(PositionSkim, EditedTextsAgreeWithTheFullReader) {
    Position plain = worker();
    plain.group.reset();
    plain.custom_data.clear();
    Position crowded = worker();
    crowded.group = "\xe7\xbb\x84";
    crowded.latitude = -0.000001;
    const std::vector<std::string> texts = {text, json::to_json(plain), json::to_json(crowded)};
    const std::string bytes = "\"\\{}[],:-+.eE0159 nul\x01\xff";
    std::mt19937 rng(7);
    std::size_t tried = 0;
    for (const std::string& t : texts) {
        for (std::size_t at = 0; at <= t.size(); ++at) {
            std::vector<std::string> variants = {t.substr(0, at)};
            if (at < t.size()) variants.push_back(t.substr(0, at) + t.substr(at + 1));
            for (int k = 0; k < 3; ++k) {
                const char b = bytes[rng() % bytes.size()];
                variants.push_back(t.substr(0, at) + b + t.substr(at));
                if (at < t.size()) variants.push_back(t.substr(0, at) + b + t.substr(at + 1));
            }
            for (const auto& v : variants) {
                ++tried;
                ASSERT_EQ(disagreement(v), "") << v;
            }
        }
    }
    EXPECT_GT(tried, 5000u);
}

}  // namespace
}  // namespace tarnwick
