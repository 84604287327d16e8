// Alarms end to end inside the process, on the service's own stores (real Redis, mosquitto and
// ClickHouse endpoint): reports raise alarms through the checks, publication sends the event on
// the alarm topic, stores a pending record and announces it live; the repeat window thins them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "alarm/publish.hpp"
#include "alarm/reload.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/sql.hpp"
#include "json/json.hpp"
#include "main/config.hpp"
#include "mqtt/setup.hpp"
#include "net/rowbinary.hpp"
#include "position_data/process.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "support/backends.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Count {
    std::uint64_t count = 0;
    static constexpr std::array COLUMNS{"count"};
    static Result<Count> read_row(RowBinaryReader& r) {
        auto n = r.u64();
        if (!n) return std::move(n).error();
        return Count{*n};
    }
};

std::string with_database(const std::string& uri, const std::string& database) {
    auto path = uri.find('/', uri.find("://") + 3);
    return (path == std::string::npos ? uri : uri.substr(0, path)) + "/" + database;
}

// Messages the broker delivered on the test's topics, in arrival order.
class Inbox {
public:
    void add(std::string topic, std::string payload) {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(std::move(topic), std::move(payload));
    }
    std::vector<std::string> on(const std::string& topic) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [t, p] : messages_)
            if (t == topic) out.push_back(p);
        return out;
    }
    // Waits until `topic` has received `n` messages holding `needle`.
    std::vector<std::string> wait(const std::string& topic, const std::string& needle, std::size_t n,
                                  std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<std::string> found;
            for (auto& m : on(topic))
                if (m.find(needle) != std::string::npos) found.push_back(m);
            if (found.size() >= n || std::chrono::steady_clock::now() > end) return found;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

// One service-like process for every test of this file: CONFIG, REDIS_POOL, CLICKHOUSE_CLIENT and
// MQTT_CLIENT are process-wide, so they are set up once, under a prefix of their own.
class World {
public:
    static World* get() {
        static World* world = [] {
            auto* w = new World();
            return w->ready_ ? w : nullptr;
        }();
        return world;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(task)); },
                       [&](std::exception_ptr e) {
                           if (e) done.set_exception(e);
                       });
        return result.get();
    }

    Result<void> set_rules(const std::vector<std::string>& rules) {
        redis::FieldValues pairs;
        for (std::size_t i = 0; i < rules.size(); ++i) pairs.emplace_back("r" + std::to_string(i), rules[i]);
        auto stored = run(redis::replace_hash(redis::REDIS_POOL(), "alarm", pairs));
        if (!stored) return stored;
        return run(reload_alarm_settings());
    }

    void report(std::uint64_t mac, std::uint8_t sos, std::uint16_t fence = 1, std::uint8_t battery = 90) {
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
        auto done = run(process_position(std::move(item)));
        ASSERT_TRUE(done.ok()) << done.error().chain();
    }

    std::uint64_t records(const std::string& alarm_id) {
        auto n = run(clickhouse::CLICKHOUSE_CLIENT()->fetch_one<Count>(
            "select count() as count from alarm_records final where status = 'pending' and alarm_id = " +
            clickhouse::sql_string_literal(alarm_id)));
        EXPECT_TRUE(n.ok()) << n.error().chain();
        return n ? n->count : 0;
    }

    std::optional<std::int64_t> window_entry(const std::string& field) {
        auto v = run(redis::hget_i64(redis::REDIS_POOL(), "alarm_time_window", field));
        EXPECT_TRUE(v.ok());
        return v ? *v : std::nullopt;
    }

    std::string prefix;
    std::string alarm_topic;
    Inbox inbox;
    std::unique_ptr<web_sse::Receiver> live;

private:
    World() {
        auto redis_uri = test::backend_env("TWC_TEST_REDIS_URI");
        auto mqtt_uri = test::backend_env("TWC_TEST_MQTT_URI");
        auto clickhouse_uri = test::backend_env("TWC_TEST_CLICKHOUSE_URI");
        if (!redis_uri || !mqtt_uri || !clickhouse_uri) return;
        prefix = fmt::format("twc_publish_it_{:x}", std::mt19937_64(std::random_device{}())());
        alarm_topic = prefix + "/alarm";
        setenv("TWC_REDIS_URI", redis_uri->c_str(), 1);
        setenv("TWC_REDIS_DB", prefix.c_str(), 1);
        setenv("TWC_REDIS_BINDING_REVERSE_TABLE", (prefix + "_binding").c_str(), 1);
        setenv("TWC_REDIS_USER_TABLE", (prefix + "_user").c_str(), 1);
        setenv("TWC_CLICKHOUSE_URI", with_database(*clickhouse_uri, prefix).c_str(), 1);
        setenv("TWC_ALARM_TOPIC", alarm_topic.c_str(), 1);
        setenv("TWC_TARNVALE_UP_TOPIC", (prefix + "/up").c_str(), 1);
        setenv("TWC_TARNVALE_DOWN_TOPIC", (prefix + "/down").c_str(), 1);
        log::install(log::parse_filter("error", nullptr), false);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });

        if (!run(clickhouse::init_clickhouse()).ok()) return;
        live = web_sse::SSE_SENDER().subscribe(ioc_.get_executor());
        const std::string uri = *mqtt_uri + "?client_id=" + prefix + "&topic=" + prefix + "%2F%23";
        mqtt::setup_mqtt(ioc_.get_executor(), uri, [this](std::string_view topic, std::string_view payload) {
            inbox.add(std::string(topic), std::string(payload));
            return []() -> asio::awaitable<void> { co_return; }();
        });
        auto seeded = run([this]() -> asio::awaitable<Result<void>> {
            auto conn = co_await redis::get_connection(redis::REDIS_POOL());
            if (!conn) co_return std::move(conn).error();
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
        ready_ = seeded.ok();
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::vector<std::thread> threads_;
    bool ready_ = false;
};

std::string rule(const std::string& id, const std::string& data, std::int64_t window = 60000,
                 const std::string& groups = "null") {
    return fmt::format(R"({{"id":"{}","level":2,"time_window_ms":{},"cron":null,"data":{},"extra":null,)"
                       R"("groups":{},"sound":3,"tts":null}})",
                       id, window, data, groups);
}

const std::string SOS = R"({"Individual":{"Sos":{}}})";

class AlarmPublish : public ::testing::Test {
protected:
    void SetUp() override {
        std::string uri;
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
        world_ = World::get();
        ASSERT_NE(world_, nullptr) << "the back-ends could not be set up";
    }
    World* world_ = nullptr;
};

std::vector<std::string> live_messages(web_sse::Receiver& r) {
    std::vector<std::string> out;
    for (auto t = r.try_take(); t.kind != web_sse::Receiver::Take::Kind::empty; t = r.try_take())
        if (t.kind == web_sse::Receiver::Take::Kind::message) out.push_back(t.text);
    return out;
}

TEST_F(AlarmPublish, SosRiseRaisesOneAlarmEverywhereAndTheRepeatWindowThinsTheNext) {
    World& w = *world_;
    ASSERT_TRUE(w.set_rules({rule("sos-1", SOS), rule("sos-other-group", SOS, 60000, R"(["g2"])")}).ok());
    (void)live_messages(*w.live);

    w.report(20231, 0);  // first report: state only
    w.report(20231, 1);  // rise of the SOS button
    auto events = w.inbox.wait(w.alarm_topic, R"("alarm_id":"sos-1")", 1);
    ASSERT_EQ(events.size(), 1u);
    auto event = json::from_json<json::Value>(events[0]);
    ASSERT_TRUE(event.ok());
    EXPECT_NE(events[0].find(R"("level":2,)"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("item":{"user":"u20231","group":"g1","mac":20231,)"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("items":null,"data":0.0})"), std::string::npos) << events[0];
    EXPECT_TRUE(w.inbox.on(w.alarm_topic).size() == 1) << "the rule of another group stays silent";
    EXPECT_EQ(w.records("sos-1"), 1u);
    auto live = live_messages(*w.live);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_NE(live[0].find(R"("type":"new_alarm_record")"), std::string::npos) << live[0];
    EXPECT_NE(live[0].find(R"("alarm_id":"sos-1")"), std::string::npos) << live[0];
    EXPECT_NE(live[0].find(R"("status":"pending")"), std::string::npos) << live[0];
    const auto first = w.window_entry("sos-1:20231");
    ASSERT_TRUE(first);

    w.report(20231, 1);  // still pressed: no rise
    w.report(20231, 0);
    w.report(20231, 1);  // a new rise inside the window
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w.inbox.on(w.alarm_topic).size(), 1u);
    EXPECT_EQ(w.records("sos-1"), 1u);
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
    ASSERT_TRUE(publish({"win", 1, t + 5000, device(20232, "u"), std::nullopt, 0},
                        std::numeric_limits<std::int64_t>::max()).ok());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.inbox.wait(w.alarm_topic, R"("alarm_id":"win")", 3).size(), 3u);

    // A group alarm: field with device 0, users and devices of all items in order, place of the first.
    std::vector<Position> items{device(7, "u1"), device(9, "u2"), device(7, "u1")};
    items[1].area = 8;
    ASSERT_TRUE(publish({"crowd", 1, t, std::nullopt, items, 0}, 60000).ok());
    EXPECT_EQ(w.window_entry("crowd:0"), t);
    ASSERT_TRUE(publish({"crowd", 1, t + 1, std::nullopt, items, 0}, 60000).ok());
    EXPECT_EQ(w.records("crowd"), 1u);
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
    EXPECT_EQ(w.records("nobody") + w.records("empty"), 0u);
}

TEST_F(AlarmPublish, FenceLeaveMarksLiveWhileTheDeviceIsOutside) {
    World& w = *world_;
    const std::string leave =
        R"({"Individual":{"FenceLeave":{"fences":[1],"levels":[[0,null],null,null,null]}}})";
    ASSERT_TRUE(w.set_rules({rule("leave-1", leave, 0)}).ok());
    auto mark = [&]() { return w.run(redis::hget_i64(redis::REDIS_POOL(), "alarm_fence_leave", "leave-1:20233")); };

    w.report(20233, 0, 1);
    ASSERT_TRUE(mark().ok());
    EXPECT_FALSE(*mark()) << "inside: no mark";
    w.report(20233, 0, 3);  // out: the mark is set, nothing raised
    auto set = mark();
    ASSERT_TRUE(set.ok() && *set);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(w.inbox.wait(w.alarm_topic, R"("alarm_id":"leave-1")", 1, 100ms).empty());
    w.report(20233, 0, 4);  // still out: alarm, mark kept
    EXPECT_EQ(w.inbox.wait(w.alarm_topic, R"("alarm_id":"leave-1")", 1).size(), 1u);
    EXPECT_EQ(*mark(), *set);
    w.report(20233, 0, 1);  // back in: mark gone
    EXPECT_FALSE(*mark());
}

}  // namespace
}  // namespace tarnwick
