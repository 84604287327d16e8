// The whole service as operators and devices see it, against the single Redis and the 3-node
// cluster: rules PUT over HTTP, reports over MQTT, alarm events and device dispatches on the
// broker, pending records, fence switches and live events over HTTP, actions on records, and
// collective alarms that stop with the rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service.hpp"

namespace tarnwick::e2e {
namespace {

const std::string SOS = R"({"Individual":{"Sos":{}}})";
const std::string ENTER = R"({"Individual":{"FenceEnter":{"fence":3}}})";
const std::string BATTERY = R"({"Individual":{"Battery":{"battery":20}}})";
const std::string HOT = R"j({"Custom":{"expr":"if(curr > 30, 2, 0)","index":0}})j";
const std::string CROWD =
    R"({"Collective":{"check_interval_ms":200,"data":{"FenceInside":{"fence":3,"levels":[[2,null],null,null,null]}}}})";

// "Enter3" as the bytes of a text frame.
const std::string ENTER_TEXT_BYTES = "69,110,116,101,114,51";
// "Crowd", the text of the group alarms.
const std::string CROWD_TEXT_BYTES = "67,114,111,119,100";

class Scenario : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string redis, mqtt, clickhouse;
        TWC_REQUIRE_BACKEND(GetParam(), redis);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
        const std::string prefix = test::fresh_database_name("e2e");
        service_ = std::make_unique<Service>(
            Stores{redis, mqtt, test::clickhouse_uri_with_database(clickhouse, prefix)}, prefix);
        ASSERT_TRUE(service_->seed(runner_, {{20231, "u1", "g1"}, {20232, "u2", "g1"}}).ok());
        watch_ = std::make_unique<Watch>(mqtt, prefix);
        ASSERT_TRUE(watch_->ready());
        ASSERT_TRUE(service_->start()) << service_->logs();
    }

    void TearDown() override {
        if (HasFailure() && service_) std::printf("%s\n", service_->logs().substr(0, 60000).c_str());
    }

    void report(const Report& r) { watch_->publish(service_->input_topic(), r.message()); }

    test::Runner runner_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Watch> watch_;
};

TEST_P(Scenario, ReportsRaiseAlarmsEverywhereAndOperatorsActOnThem) {
    Service& s = *service_;
    Watch& w = *watch_;
    const std::string rules = "[" + rule("sos", SOS, 60000, R"("sound":3,"tts":null)") + "," +
                              rule("enter", ENTER, 60000, R"("sound":null,"tts":"Enter3")") + "," +
                              rule("battery", BATTERY, 60000) + "," + rule("hot", HOT, 60000) + "," +
                              rule("crowd", CROWD, 1000, R"("sound":null,"tts":"Crowd")") + "]";
    auto put = s.send("PUT", "/alarms", rules);
    ASSERT_EQ(put.status, 204) << put.body;
    LiveStream live(s.port());
    ASSERT_TRUE(live.open());

    // First reports: the devices' state only. 20232 waits in fence 3 for the collective rule.
    const std::int64_t t = test::now_millis();
    report({.mac = 20231, .ts = t, .custom_data = "[20.0]"});
    report({.mac = 20232, .ts = t, .fence = 3});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(w.on(s.alarm_topic()).size(), 0u);
    EXPECT_TRUE(w.on(s.up_topic()).empty());
    EXPECT_EQ(s.total("/records?page=1&limit=1"), 0);
    EXPECT_EQ(s.total("/fence-switches?page=1&limit=10"), 0);

    // SOS pressed, fence 1 -> 3, battery 90 -> 15, custom value 35.5: four alarms of 20231.
    report({.mac = 20231, .ts = t + 1000, .sos = 1, .battery = 15, .fence = 3, .custom_data = "[35.5]"});
    for (const char* id : {"sos", "enter", "battery", "hot"}) {
        auto events = w.wait(s.alarm_topic(), fmt::format(R"("alarm_id":"{}")", id), 1);
        ASSERT_EQ(events.size(), 1u) << id;
        EXPECT_NE(events[0].find(R"("item":{"user":"u1","group":"g1","mac":20231,)"), std::string::npos) << events[0];
    }
    EXPECT_NE(w.on(s.alarm_topic(), R"("alarm_id":"hot")")[0].find(R"("data":35.5})"), std::string::npos);

    // One dispatch per alarm: SOS sound 3 as a sound command and the name of code 3; FenceEnter
    // its text; the others nothing to send. Group alarms dispatch the text "Crowd".
    auto individual_dispatches = [&] {
        std::vector<std::string> out;
        for (const auto& envelope : w.on(s.up_topic(), R"("cmd":65535)")) {
            std::string d = test::unhex_envelope(envelope);
            if (d.find(CROWD_TEXT_BYTES) == std::string::npos) out.push_back(std::move(d));
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return individual_dispatches().size() >= 4; }, 10s));
    std::size_t sound = 0, text = 0, empty = 0;
    for (const auto& d : individual_dispatches()) {
        if (d.find(R"(\"bc\":\"7e000a05004f070d03)") != std::string::npos) {
            ++sound;
            EXPECT_NE(d.find(R"({"tcp":[{"mac":20231,"data":[126,131,0,)"), std::string::npos) << d;
            EXPECT_NE(d.find(R"("mqtt":[{"topic":")" + s.prefix() + R"(/down","data":)"), std::string::npos) << d;
        } else if (d.find(ENTER_TEXT_BYTES) != std::string::npos) {
            ++text;
            EXPECT_NE(d.find(R"({"tcp":[{"mac":20231,"data":[126,)"), std::string::npos) << d;
        } else if (d.find(R"({"tcp":[],)") != std::string::npos) {
            ++empty;
        }
    }
    EXPECT_EQ(sound, 1u);
    EXPECT_EQ(text, 1u);
    EXPECT_EQ(empty, 2u);

    // Records, live events and the fence switch.
    const std::string individual = "/records?page=1&limit=50&alarm_ids=sos,enter,battery,hot&statuses=pending";
    ASSERT_TRUE(eventually([&] { return s.total(individual) == 4; }, 10s)) << s.get(individual).body;
    EXPECT_GE(live.count(R"("type":"new_alarm_record")", 4), 4u);
    for (const char* id : {"sos", "enter", "battery", "hot"})
        EXPECT_EQ(occurrences(live.text(), fmt::format(R"("alarm_id":"{}")", id)), 1u) << id;
    EXPECT_TRUE(eventually([&] { return s.total("/fence-switches?page=1&limit=10") == 1; }, 10s));
    auto switches = s.get("/fence-switches?page=1&limit=10");
    EXPECT_NE(switches.body.find(R"("user_id":"u1","fence":3,)"), std::string::npos) << switches.body;

    // Back to the start, then the same again inside the repeat windows: nothing new.
    report({.mac = 20231, .ts = t + 2000, .custom_data = "[20.0]"});
    report({.mac = 20231, .ts = t + 3000, .sos = 1, .battery = 15, .fence = 3, .custom_data = "[35.5]"});
    std::this_thread::sleep_for(2s);  // longer than a record batch waits
    for (const char* id : {"sos", "enter", "battery", "hot"})
        EXPECT_EQ(w.on(s.alarm_topic(), fmt::format(R"("alarm_id":"{}")", id)).size(), 1u) << id;
    EXPECT_EQ(individual_dispatches().size(), 4u);
    EXPECT_EQ(s.total(individual), 4);
    for (const char* id : {"sos", "enter", "battery", "hot"})
        EXPECT_EQ(occurrences(live.text(), fmt::format(R"("alarm_id":"{}")", id)), 1u) << id;

    // Two devices of g1 in fence 3: the collective rule raises group alarms, one a second.
    auto group = w.wait(s.alarm_topic(), R"("alarm_id":"crowd")", 2, 15s);
    ASSERT_GE(group.size(), 2u) << "the first collective check comes 5 s after the load";
    EXPECT_NE(group[0].find(R"("item":null,"items":[{)"), std::string::npos) << group[0];
    for (const char* mac : {R"("mac":20231,)", R"("mac":20232,)"})
        EXPECT_NE(group[0].find(mac), std::string::npos) << group[0];
    EXPECT_GE(w.wait(s.up_topic(), R"("cmd":65535)", 4 + group.size()).size(), 4 + group.size())
        << "each group alarm is dispatched";

    // An empty rule list ends the collective task.
    ASSERT_EQ(s.send("PUT", "/alarms", "[]").status, 204);
    std::this_thread::sleep_for(500ms);  // a publication under way completes
    const std::size_t at_drop = w.on(s.alarm_topic(), R"("alarm_id":"crowd")").size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(w.on(s.alarm_topic(), R"("alarm_id":"crowd")").size(), at_drop);
    const auto crowd_records = [&] { return s.total("/records?page=1&limit=1&alarm_ids=crowd"); };
    EXPECT_TRUE(eventually([&] { return crowd_records() == static_cast<long long>(at_drop); }, 5s))
        << crowd_records() << " records of " << at_drop << " group alarms on the broker";

    // An action on the SOS record: it is no longer pending.
    const std::string record = announced_record_id(live.text(), "sos");
    ASSERT_FALSE(record.empty()) << live.text();
    const long long pending = s.count("/count/pending");
    ASSERT_GT(pending, 4);
    auto acted = s.send("POST", "/records/" + record, R"({"status":"resolved","remark":"checked on site"})");
    ASSERT_EQ(acted.status, 204) << acted.body;
    EXPECT_TRUE(eventually([&] { return s.count("/count/pending") == pending - 1; }, 5s))
        << s.get("/count/pending").body;
    auto listed = s.get("/records?page=1&limit=1000&statuses=pending");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find(R"("id":")" + record + '"'), std::string::npos) << "the acted-on record is not pending";
    EXPECT_EQ(s.total(individual), 3);
    EXPECT_TRUE(s.process().running());
}

INSTANTIATE_TEST_SUITE_P(Redis, Scenario, ::testing::Values("TWC_TEST_REDIS_URI", "TWC_TEST_REDIS_CLUSTER_URI"),
                         [](const auto& info) {
                             return std::string(info.param) == "TWC_TEST_REDIS_URI" ? "Single" : "Cluster";
                         });

}  // namespace
}  // namespace tarnwick::e2e
