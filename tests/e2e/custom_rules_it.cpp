// Custom rules made of runs of separators, stored over HTTP: the service answers, keeps running,
// loads them again after a restart and raises their alarms at the levels their values give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service.hpp"

namespace tarnwick::e2e {
namespace {

// One stored rule: its id, the expression sent to the service, and the level its alarm event must
// carry.
struct SeparatorRule {
    std::string id;
    std::string expr;
    int level;  // 0: the value is no int, so the rule raises nothing
};

// All of these go out in one PUT. Each rule with a non-zero level must raise an alarm at that
// level, and each rule with level 0 must raise none.
const std::vector<SeparatorRule> RULES = {
    {"semicolons", ";;1", 1},
    {"tuple_then_chain", ",,5;;2", 2},
    {"doubled_commas_then_chain", "1,,,2;3", 3},
    {"grouped_run", "(;;;;;;4)", 4},
    {"lone_semicolon", ";", 0},
    {"lone_comma", ",", 0},
    {"trailing_semicolons", "1;;", 0},
    {"leading_commas", ",,1", 0},
    {"doubled_commas", "1,,,2", 0},
};

// The expression is spliced in without escaping, so it may hold no quote or backslash. For
// example, ";;1" gives {"Custom":{"expr":";;1","index":0}}.
std::string custom(const std::string& expr) { return R"({"Custom":{"expr":")" + expr + R"(","index":0}})"; }

TEST(CustomRules, SeparatorRunsAreStoredLoadedAfterARestartAndRaiseTheirLevels) {
    std::string redis, mqtt, clickhouse;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    const std::string prefix = test::fresh_database_name("sep");
    Service s(Stores{redis, mqtt, test::clickhouse_uri_with_database(clickhouse, prefix)}, prefix);
    test::Runner runner;
    ASSERT_TRUE(s.seed(runner, {{20261, "u1", "g1"}}).ok());
    Watch w(mqtt, prefix);
    ASSERT_TRUE(w.ready());
    ASSERT_TRUE(s.start()) << s.logs();

    std::string rules = "[";
    // The buffer holds just "[" until the first rule is added, so a comma goes before every rule
    // but the first.
    for (const auto& r : RULES) rules += (rules.size() > 1 ? "," : "") + rule(r.id, custom(r.expr), 0);
    rules += "]";
    auto put = s.send("PUT", "/alarms", rules);
    ASSERT_EQ(put.status, 204) << put.body << s.logs();
    ASSERT_TRUE(s.process().running()) << s.logs();

    const std::int64_t t = test::now_millis();
    // Level-0 rules must have no event so far. Every other rule waits for at least n events, and
    // its latest event must carry its level; the trailing comma keeps 1 from also matching 10.
    auto raised_once_each = [&](std::size_t n) {
        for (const auto& r : RULES) {
            const std::string id = fmt::format(R"("alarm_id":"{}")", r.id);
            if (r.level == 0) {
                EXPECT_TRUE(w.on(s.alarm_topic(), id).empty()) << r.expr;
                continue;
            }
            auto events = w.wait(s.alarm_topic(), id, n);
            ASSERT_GE(events.size(), n) << r.expr << "\n" << s.logs();
            EXPECT_NE(events.back().find(fmt::format(R"("level":{},)", r.level)), std::string::npos) << events.back();
        }
    };
    w.publish(s.input_topic(), Report{.mac = 20261, .ts = t, .custom_data = "[20.0]"}.message());
    w.publish(s.input_topic(), Report{.mac = 20261, .ts = t + 1000, .custom_data = "[21.0]"}.message());
    raised_once_each(1);
    // The int-less rules log this error rather than raising anything.
    EXPECT_NE(s.logs().find("Expected a Value::Int, but got Empty."), std::string::npos) << s.logs();

    // Stopped and started again: the rules come back from Redis and raise again.
    const std::size_t before = w.on(s.alarm_topic(), R"("alarm_id":"semicolons")").size();
    s.process().stop();
    ASSERT_TRUE(s.start()) << s.logs();
    auto listed = s.get("/alarms");
    ASSERT_EQ(listed.status, 200);
    // Each expression comes back from storage exactly as it was sent.
    for (const auto& r : RULES) EXPECT_NE(listed.body.find(R"("expr":")" + r.expr + '"'), std::string::npos) << r.expr;
    w.publish(s.input_topic(), Report{.mac = 20261, .ts = t + 2000, .custom_data = "[22.0]"}.message());
    // The semicolons count stands for every rule's count, so each must get exactly one more event
    // after the restart.
    raised_once_each(before + 1);
    EXPECT_TRUE(s.process().running()) << s.logs();
}

}  // namespace
}  // namespace tarnwick::e2e
