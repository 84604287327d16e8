// Collective rules in the running service, on its own stores (real Redis, mosquitto and the
// ClickHouse endpoint): a rule load starts one task per collective rule, its group alarms go out
// through publication with all their positions, and the next load stops them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "alarm/tables.hpp"
#include "json/json.hpp"
#include "position_data/position.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "support/alarm_world.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The world of this file: the collective tasks running, and the alarm events of one rule.
class Service : public test::AlarmWorld {
public:
    Service() : AlarmWorld("twc_collective_it") {}

    std::size_t running_tasks() {
        return run([]() -> asio::awaitable<std::size_t> {
            auto tasks = co_await COLLECTIVE_ALARM_TASKS().read();
            co_return tasks->size();
        }());
    }

    // The alarm topic's messages about `alarm_id` so far.
    std::vector<std::string> alarms(const std::string& alarm_id) { return inbox.on(alarm_topic, about(alarm_id)); }
    std::vector<std::string> wait_alarms(const std::string& alarm_id, std::size_t n, std::chrono::milliseconds limit) {
        return inbox.wait(alarm_topic, about(alarm_id), n, limit);
    }

private:
    static std::string about(const std::string& alarm_id) { return "\"alarm_id\":\"" + alarm_id + "\""; }
};

Position device(std::uint64_t mac, const char* group, std::uint16_t fence) {
    Position p;
    p.user = "u" + std::to_string(mac);
    p.group = group;
    p.mac = mac;
    p.ts = 1'700'000'000'000;
    p.fence = fence;
    p.area = 1;
    p.latitude = 30.25;
    p.longitude = 120.5;
    return p;
}

std::string fence_inside_rule(const std::string& id, std::int64_t time_window_ms) {
    return fmt::format(
        R"({{"id":"{}","level":4,"time_window_ms":{},"cron":null,"data":{{"Collective":{{"check_interval_ms":200,)"
        R"("data":{{"FenceInside":{{"fence":3,"levels":[[3,null],null,null,null]}}}}}}}},"extra":null,)"
        R"("groups":["g1"],"sound":null,"tts":null}})",
        id, time_window_ms);
}

class CollectiveAlarms : public test::AlarmWorldTest<Service> {};

TEST_F(CollectiveAlarms, OneGroupAlarmPerRepeatWindowUntilTheRuleIsDropped) {
    Service& s = *world_;
    // Three devices of group g1 in fence 3, one of another group there, one of g1 elsewhere.
    redis::FieldValues cache;
    for (const auto& p :
         {device(301, "g1", 3), device(302, "g1", 3), device(303, "g2", 3), device(304, "g1", 5), device(305, "g1", 3)})
        cache.emplace_back(std::to_string(p.mac), json::to_json(p));
    ASSERT_TRUE(s.run(redis::replace_hash(redis::REDIS_POOL(), "cache", cache)).ok());

    // A minute's repeat window: checks every 200 ms, one alarm.
    ASSERT_TRUE(s.set_rules({fence_inside_rule("crowd", 60000)}).ok());
    EXPECT_EQ(s.running_tasks(), 1u);
    auto first = s.wait_alarms("crowd", 1, 15s);
    ASSERT_EQ(first.size(), 1u) << "the first check comes 5 s after the load";
    const std::string& event = first[0];
    EXPECT_NE(event.find(R"("level":1,)"), std::string::npos) << event;
    EXPECT_NE(event.find(R"("item":null,"items":[{)"), std::string::npos) << event;
    EXPECT_NE(event.find(R"("data":0.0})"), std::string::npos) << event;
    EXPECT_EQ(occurrences(event, R"("user":)"), 3u) << event;
    for (const char* mac : {R"("mac":301,)", R"("mac":302,)", R"("mac":305,)"})
        EXPECT_NE(event.find(mac), std::string::npos) << mac;
    EXPECT_TRUE(s.window_entry("crowd:0").has_value());
    std::this_thread::sleep_for(1s);  // about five more checks, all inside the repeat window
    EXPECT_EQ(s.alarms("crowd").size(), 1u);
    EXPECT_EQ(s.records("crowd", 1), 1u);

    // Without a repeat window every check raises; a load without the rule stops them.
    ASSERT_TRUE(s.set_rules({fence_inside_rule("busy", 0)}).ok());
    EXPECT_EQ(s.running_tasks(), 1u);
    EXPECT_GE(s.wait_alarms("busy", 3, 15s).size(), 3u);
    ASSERT_TRUE(s.set_rules({}).ok());
    EXPECT_EQ(s.running_tasks(), 0u);
    std::this_thread::sleep_for(300ms);  // a publication under way at the load completes
    const std::size_t at_drop = s.alarms("busy").size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s.alarms("busy").size(), at_drop);
    EXPECT_EQ(s.records("busy", at_drop), at_drop);
}

}  // namespace
}  // namespace tarnwick
