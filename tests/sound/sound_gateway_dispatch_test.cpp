// The JSON text of the messages towards the positioning gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "sound/gateway_dispatch.hpp"
#include "sound/mac_payload.hpp"
#include "sound/topic_payload.hpp"

namespace {

using namespace tarnwick;

TEST(GatewayDispatch, WritesEveryMemberInOrder) {
    struct Case {
        GatewayDispatch dispatch;
        std::string want;
    };
    // An unset member is written as null and an empty list as []. The {} case leaves all three
    // unset.
    const std::vector<Case> cases = {
        {{std::vector<MacPayload>{{77, {126, 1, 126}}}, std::nullopt, std::nullopt},
         R"({"tcp":[{"mac":77,"data":[126,1,126]}],"udp":null,"mqtt":null})"},
        {{}, R"({"tcp":null,"udp":null,"mqtt":null})"},
        {{std::vector<MacPayload>{}, std::vector<MacPayload>{}, std::vector<TopicPayload>{}},
         R"({"tcp":[],"udp":[],"mqtt":[]})"},
        {{std::nullopt, std::vector<MacPayload>{{1, {}}, {18446744073709551615u, {0, 255}}},
          std::vector<TopicPayload>{{"down/1", R"({"a":"b\c"})"}, {"t", "line\nend/é"}}},
         R"({"tcp":null,"udp":[{"mac":1,"data":[]},{"mac":18446744073709551615,"data":[0,255]}],)"
         R"("mqtt":[{"topic":"down/1","data":"{\"a\":\"b\\c\"}"},{"topic":"t","data":"line\nend/é"}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_json(c.dispatch), c.want);
        // Not read in service; what is written still reads back to the same text.
        auto back = json::from_json<GatewayDispatch>(c.want);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(json::to_json(*back), c.want);
    }
}

TEST(GatewayDispatch, PayloadsStandAlone) {
    EXPECT_EQ(json::to_json(MacPayload{77, {126, 1, 126}}), R"({"mac":77,"data":[126,1,126]})");
    EXPECT_EQ(json::to_json(MacPayload{0, {}}), R"({"mac":0,"data":[]})");
    EXPECT_EQ(json::to_json(TopicPayload{"a\"b", "\\\x1f"}), R"({"topic":"a\"b","data":"\\\u001f"})");
}

}  // namespace
