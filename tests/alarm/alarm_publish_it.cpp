// Alarms end to end inside the process, on the service's own stores (real Redis, mosquitto and
// ClickHouse endpoint): reports raise alarms through the checks, publication sends the event on
// the alarm topic, stores a pending record and announces it live; the repeat window thins them.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "alarm/publish.hpp"
#include "base/clock.hpp"
#include "json/json.hpp"
#include "position_data/process.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "support/alarm_world.hpp"
#include "support/hex.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The world of this file: devices 20231-20239 bound to users of group g1, and a receiver of the
// live events.
class World : public test::AlarmWorld {
public:
    // If the base setup failed, ready_ is false and nothing is seeded. Subscribing first means
    // live messages from any later report are caught.
    World() : AlarmWorld("twc_publish_it") {
        if (!ready_) return;
        live = web_sse::SSE_SENDER().subscribe(executor());
        // run drives the coroutine to completion and returns its Result. Each failing Redis step
        // returns its error at once.
        auto seeded = run([this]() -> asio::awaitable<Result<void>> {
            auto conn = co_await redis::get_connection(redis::REDIS_POOL());
            if (!conn) co_return std::move(conn).error();
            // Nine devices, 20231 to 20239. Each mac is bound to user "u<mac>", and each such user
            // is stored with group g1, under keys built from prefix.
            for (std::uint64_t mac = 20231; mac < 20240; ++mac) {
                redis::Command bind{"HSET", prefix + "_binding", std::to_string(mac), "u" + std::to_string(mac)};
                auto r = co_await redis::run_command(*conn, std::move(bind));
                if (!r) co_return std::move(r).error();
                redis::Command user{"HSET", prefix + "_user", "u" + std::to_string(mac), R"({"group":"g1"})"};
                r = co_await redis::run_command(*conn, std::move(user));
                if (!r) co_return std::move(r).error();
            }
            co_return Result<void>();
        }());
        // A failed seed also leaves the world marked as not ready.
        ready_ = seeded.ok();
    }

    // Sends a report down the same process_position path a received report takes, so checks and
    // publication run as in service. The time is stamped now, with fence 1, battery 90 and no
    // custom data unless given.
    void report(std::uint64_t mac, std::uint8_t sos, std::uint16_t fence = 1, std::uint8_t battery = 90,
                std::vector<float> custom_data = {}) {
        PositionData item;
        item.mac = mac;
        item.ts = now_millis();
        item.sos = sos;
        item.fence = fence;
        item.area = 1;
        item.battery = battery;
        item.longitude = 120.5;
        item.latitude = 30.25;
        item.height = 1.5f;
        item.custom_data = std::move(custom_data);
        auto done = run(process_position(std::move(item)));
        // An ASSERT failing inside this void helper returns only from report. The calling test
        // keeps running.
        ASSERT_TRUE(done.ok()) << done.error().chain();
    }

    std::unique_ptr<web_sse::Receiver> live;
};

// Every rule has level 2 and sound 3, and the window defaults to 60000 ms. The doubled braces are
// fmt escapes for literal braces.
std::string rule(const std::string& id, const std::string& data, std::int64_t window = 60000,
                 const std::string& groups = "null") {
    return fmt::format(R"({{"id":"{}","level":2,"time_window_ms":{},"cron":null,"data":{},"extra":null,)"
                       R"("groups":{},"sound":3,"tts":null}})",
                       id, window, data, groups);
}

const std::string SOS = R"({"Individual":{"Sos":{}}})";

class AlarmPublish : public test::AlarmWorldTest<World> {};

// Drains whatever is queued without waiting and keeps only message takes. It stops at the first
// empty take.
std::vector<std::string> live_messages(web_sse::Receiver& r) {
    std::vector<std::string> out;
    for (auto t = r.try_take(); t.kind != web_sse::Receiver::Take::Kind::empty; t = r.try_take())
        if (t.kind == web_sse::Receiver::Take::Kind::message) out.push_back(t.text);
    return out;
}

TEST_F(AlarmPublish, SosRiseRaisesOneAlarmEverywhereAndTheRepeatWindowThinsTheNext) {
    World& w = *world_;
    // Draining first means the checks below see only messages caused by this test.
    ASSERT_TRUE(w.set_rules({rule("sos-1", SOS), rule("sos-other-group", SOS, 60000, R"(["g2"])")}).ok());
    (void)live_messages(*w.live);

    // The first report only records state. The 0 then 1 between two reports is the rise that
    // raises the alarm.
    w.report(20231, 0);  // first report: state only
    w.report(20231, 1);  // rise of the SOS button
    auto events = w.inbox.wait(w.alarm_topic, R"("alarm_id":"sos-1")", 1);
    ASSERT_EQ(events.size(), 1u);
    auto event = json::from_json<json::Value>(events[0]);
    ASSERT_TRUE(event.ok());
    EXPECT_NE(events[0].find(R"("level":2,)"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("item":{"user":"u20231","group":"g1","mac":20231,)"), std::string::npos) << events[0];
    // data is 0.0 because the SOS rule measures no value.
    EXPECT_NE(events[0].find(R"("items":null,"data":0.0})"), std::string::npos) << events[0];
    // Only one event arrives in total, so the rule limited to ["g2"] did not fire for a g1 device.
    EXPECT_TRUE(w.inbox.on(w.alarm_topic).size() == 1) << "the rule of another group stays silent";
    EXPECT_EQ(w.records("sos-1", 1), 1u);
    auto live = live_messages(*w.live);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].find(R"("type":"new_alarm_record")"), std::string::npos) << live[0];
    EXPECT_NE(live[0].find(R"("alarm_id":"sos-1")"), std::string::npos) << live[0];
    EXPECT_NE(live[0].find(R"("status":"pending")"), std::string::npos) << live[0];
    // Sound 3 to device 20231: one ruvex sound message and one text frame with the name of code 3.
    auto up = w.inbox.wait(w.prefix + "/up", R"("cmd":65535)", 1);
    ASSERT_EQ(up.size(), 1u);
    const std::string dispatch = test::unhex_envelope(up[0]);
    EXPECT_NE(dispatch.find(R"({"tcp":[{"mac":20231,"data":[126,131,0,)"), std::string::npos) << dispatch;
    EXPECT_NE(dispatch.find(R"("udp":null,"mqtt":[{"topic":")" + w.prefix + R"(/down","data":)"), std::string::npos)
        << dispatch;
    EXPECT_NE(dispatch.find(R"(\"bc\":\"7e000a05004f070d03)"), std::string::npos) << dispatch;
    // The window entry holds the time of the last published alarm under key id:mac. It is kept so
    // it can be compared after the suppressed rise.
    const auto first = w.window_entry("sos-1:20231");
    ASSERT_TRUE(first);

    // Holding the button gives no new rise. Releasing and pressing again gives one, but it falls
    // inside the 60000 ms window.
    w.report(20231, 1);  // still pressed: no rise
    w.report(20231, 0);
    w.report(20231, 1);                   // a new rise inside the window
    std::this_thread::sleep_for(1500ms);  // longer than a record batch waits
    EXPECT_EQ(w.inbox.on(w.alarm_topic).size(), 1u);
    EXPECT_EQ(w.inbox.on(w.prefix + "/up").size(), 1u);
    EXPECT_EQ(w.stored_records("sos-1"), 1u);
    EXPECT_TRUE(live_messages(*w.live).empty());
    EXPECT_EQ(w.window_entry("sos-1:20231"), first) << "a suppressed alarm leaves the entry as it was";
}

Position device(std::uint64_t mac, const std::string& user) {
    Position p;
    p.user = user;
    p.mac = mac;
    p.area = 3;
    p.longitude = 1;
    p.latitude = 2;
    p.height = 0.5f;
    return p;
}

TEST_F(AlarmPublish, RepeatWindowBoundsAndGroupAlarms) {
    World& w = *world_;
    // Calls publish_alarm_event directly with an explicit window, bypassing the checks.
    auto publish = [&](AlarmEvent e, std::int64_t window) { return w.run(publish_alarm_event(std::move(e), window)); };
    const std::int64_t t = now_millis();

    // Exactly elapsed publishes; one millisecond short does not; a window of 0 lets equal times through.
    ASSERT_TRUE(publish({"win", 1, t, device(20232, "u"), std::nullopt, 0}, 1000).ok());
    ASSERT_TRUE(publish({"win", 1, t + 999, device(20232, "u"), std::nullopt, 0}, 1000).ok());
    EXPECT_EQ(w.window_entry("win:20232"), t);
    ASSERT_TRUE(publish({"win", 1, t + 1000, device(20232, "u"), std::nullopt, 0}, 1000).ok());
    EXPECT_EQ(w.window_entry("win:20232"), t + 1000);
    ASSERT_TRUE(publish({"win", 1, t + 1000, device(20232, "u"), std::nullopt, 0}, 0).ok());
    EXPECT_EQ(w.inbox.wait(w.alarm_topic, R"("alarm_id":"win")", 3).size(), 3u);
    // A window too large to add to the last time suppresses, instead of wrapping round.
    ASSERT_TRUE(
        publish({"win", 1, t + 5000, device(20232, "u"), std::nullopt, 0}, std::numeric_limits<std::int64_t>::max())
            .ok());
    // Waits so that a wrongly published fourth event would have arrived before the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.inbox.wait(w.alarm_topic, R"("alarm_id":"win")", 3).size(), 3u);

    // A group alarm: field with device 0, users and devices of all items in order, place of the first.
    std::vector<Position> items{device(7, "u1"), device(9, "u2"), device(7, "u1")};
    // Only the second item changes area.
    items[1].area = 8;
    ASSERT_TRUE(publish({"crowd", 1, t, std::nullopt, items, 0}, 60000).ok());
    // A group alarm uses device 0 in the window key, so the key is "crowd:0".
    EXPECT_EQ(w.window_entry("crowd:0"), t);
    // t + 1 falls inside 60000 ms, so only the first crowd alarm is recorded and sent.
    ASSERT_TRUE(publish({"crowd", 1, t + 1, std::nullopt, items, 0}, 60000).ok());
    EXPECT_EQ(w.records("crowd", 1), 1u);
    auto live = w.inbox.wait(w.alarm_topic, R"("alarm_id":"crowd")", 1);
    ASSERT_EQ(live.size(), 1u);

    // An event that names no device fails after the window entry and the alarm topic.
    auto none = publish({"nobody", 1, t, std::nullopt, std::nullopt, 0}, 60000);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().chain(), "AlarmEvent item is None");
    EXPECT_EQ(w.window_entry("nobody:0"), t);
    EXPECT_EQ(w.inbox.wait(w.alarm_topic, R"("alarm_id":"nobody")", 1).size(), 1u);
    auto empty = publish({"empty", 1, t, std::nullopt, std::vector<Position>{}, 0}, 60000);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain(), "AlarmEvent items is empty");
    // Waits past a record batch, so a late record would be counted.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(w.stored_records("nobody") + w.stored_records("empty"), 0u);
}

TEST_F(AlarmPublish, FenceLeaveMarksLiveWhileTheDeviceIsOutside) {
    World& w = *world_;
    // Levels [0,null] match any elapsed time, and window 0 lets every raise through.
    const std::string leave = R"({"Individual":{"FenceLeave":{"fences":[1],"levels":[[0,null],null,null,null]}}})";
    ASSERT_TRUE(w.set_rules({rule("leave-1", leave, 0)}).ok());
    // The mark is a field "leave-1:20233" in the hash alarm_fence_leave. It reads as empty while
    // absent.
    auto mark = [&]() { return w.run(redis::hget_i64(redis::REDIS_POOL(), "alarm_fence_leave", "leave-1:20233")); };

    w.report(20233, 0, 1);
    ASSERT_TRUE(mark().ok());
    EXPECT_FALSE(*mark()) << "inside: no mark";
    // Fences 3 and 4 are both outside the rule's fence list [1].
    w.report(20233, 0, 3);  // out: the mark is set, nothing raised
    auto set = mark();
    ASSERT_TRUE(set.ok() && *set);
    std::this_thread::sleep_for(200ms);
    // This wait has a 100 ms limit and returns empty when no event came.
    EXPECT_TRUE(w.inbox.wait(w.alarm_topic, R"("alarm_id":"leave-1")", 1, 100ms).empty());
    w.report(20233, 0, 4);  // still out: alarm, mark kept
    EXPECT_EQ(w.inbox.wait(w.alarm_topic, R"("alarm_id":"leave-1")", 1).size(), 1u);
    // The second outside report leaves the stored mark value unchanged.
    EXPECT_EQ(*mark(), *set);
    w.report(20233, 0, 1);  // back in: mark gone
    EXPECT_FALSE(*mark());
}

TEST_F(AlarmPublish, FenceStayRaisesWhileTheDeviceIsInTheFence) {
    World& w = *world_;
    // Watches fence 5 with levels [0,null], so any stay in fence 5 reaches level 1.
    const std::string stay = R"({"Individual":{"FenceStay":{"fence":5,"levels":[[0,null],null,null,null]}}})";
    ASSERT_TRUE(w.set_rules({rule("stay-1", stay, 0)}).ok());

    w.report(20234, 0, 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(w.inbox.wait(w.alarm_topic, R"("alarm_id":"stay-1")", 1, 100ms).empty()) << "another fence";
    w.report(20234, 0, 5);
    auto raised = w.inbox.wait(w.alarm_topic, R"("alarm_id":"stay-1")", 1);
    ASSERT_EQ(raised.size(), 1u);
    // The event carries the graded level 1 from the levels, not the rule's level 2.
    EXPECT_NE(raised[0].find(R"("level":1)"), std::string::npos) << raised[0];
}

TEST_F(AlarmPublish, BrokenCustomRuleIsLoggedAndTheOthersStillRun) {
    World& w = *world_;
    // A Custom rule on element 0. Every rule here has window 0, so none is thinned.
    auto custom = [](const std::string& expr) {
        return fmt::format(R"({{"Custom":{{"expr":"{}","index":0}}}})", expr);
    };
    // With curr 35.5, hot gives 258 and publishes level 2, the low 8 bits. bool yields a Boolean,
    // which is logged and skipped. cold gives 0 and raises nothing.
    ASSERT_TRUE(w.set_rules({rule("hot", custom("if(curr > 30, 258, 0)"), 0), rule("bool", custom("curr > 30"), 0),
                             rule("cold", custom("if(curr < 0, 1, 0)"), 0)})
                    .ok());
    // A report with 20.0 comes first, for which all three rules yield 0 or fail.
    w.report(20234, 0, 1, 90, {20.0f});
    // Capture covers only the second report, so the logged error checked below comes from it.
    testing::internal::CaptureStdout();
    w.report(20234, 0, 1, 90, {35.5f});
    const std::string out = testing::internal::GetCapturedStdout();
    auto hot = w.inbox.wait(w.alarm_topic, R"("alarm_id":"hot")", 1);
    ASSERT_EQ(hot.size(), 1u);
    EXPECT_NE(hot[0].find(R"("level":2,)"), std::string::npos) << "the low 8 bits of 258: " << hot[0];
    // data is the reported element itself, 35.5.
    EXPECT_NE(hot[0].find(R"("data":35.5})"), std::string::npos) << hot[0];
    EXPECT_NE(out.find("check_custom_alarm error: custom rule bool: Expected a Value::Int, but got Boolean(true)."),
              std::string::npos)
        << out;
    EXPECT_TRUE(w.inbox.wait(w.alarm_topic, R"("alarm_id":"cold")", 1, 100ms).empty());
}

}  // namespace
}  // namespace tarnwick
