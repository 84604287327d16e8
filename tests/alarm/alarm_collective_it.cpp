// Collective rules in the running service, on its own stores (real Redis, mosquitto and the
// ClickHouse endpoint): a rule load starts one task per collective rule, its group alarms go out
// through publication with all their positions, and the next load stops them.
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

#include "alarm/reload.hpp"
#include "alarm/tables.hpp"
#include "base/log.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/sql.hpp"
#include "json/json.hpp"
#include "main/config.hpp"
#include "mqtt/setup.hpp"
#include "net/rowbinary.hpp"
#include "position_data/position.hpp"
#include "redis/hash.hpp"
#include "record/insert.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "support/backends.hpp"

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

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The service's process-wide stores, set up once for this file under a prefix of its own; the
// alarm topic's messages are collected as they arrive.
class Service {
public:
    static Service* get() {
        static Service* service = [] {
            auto* s = new Service();
            return s->ready_ ? s : nullptr;
        }();
        return service;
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

    Result<void> load_rules(const std::vector<std::string>& rules) {
        redis::FieldValues pairs;
        for (std::size_t i = 0; i < rules.size(); ++i) pairs.emplace_back("r" + std::to_string(i), rules[i]);
        auto stored = run(redis::replace_hash(redis::REDIS_POOL(), "alarm", pairs));
        if (!stored) return stored;
        return run(reload_alarm_settings());
    }

    std::size_t running_tasks() {
        return run([]() -> asio::awaitable<std::size_t> {
            auto tasks = co_await COLLECTIVE_ALARM_TASKS().read();
            co_return tasks->size();
        }());
    }

    // Records come through their batching writer within about a second: waits for `want` of them.
    std::uint64_t records(const std::string& alarm_id, std::uint64_t want) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        std::uint64_t n = stored_records(alarm_id);
        while (n < want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            n = stored_records(alarm_id);
        }
        return n;
    }

    std::uint64_t stored_records(const std::string& alarm_id) {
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

    // The alarm topic's messages about `alarm_id` so far.
    std::vector<std::string> alarms(const std::string& alarm_id) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_)
            if (m.find("\"alarm_id\":\"" + alarm_id + "\"") != std::string::npos) out.push_back(m);
        return out;
    }
    std::vector<std::string> wait_alarms(const std::string& alarm_id, std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto found = alarms(alarm_id);
            if (found.size() >= n || std::chrono::steady_clock::now() > end) return found;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string prefix;

private:
    Service() {
        auto redis_uri = test::backend_env("TWC_TEST_REDIS_URI");
        auto mqtt_uri = test::backend_env("TWC_TEST_MQTT_URI");
        auto clickhouse_uri = test::backend_env("TWC_TEST_CLICKHOUSE_URI");
        if (!redis_uri || !mqtt_uri || !clickhouse_uri) return;
        prefix = fmt::format("twc_collective_it_{:x}", std::mt19937_64(std::random_device{}())());
        const std::string alarm_topic = prefix + "/alarm";
        setenv("TWC_REDIS_URI", redis_uri->c_str(), 1);
        setenv("TWC_REDIS_DB", prefix.c_str(), 1);
        setenv("TWC_CLICKHOUSE_URI", with_database(*clickhouse_uri, prefix).c_str(), 1);
        setenv("TWC_ALARM_TOPIC", alarm_topic.c_str(), 1);
        setenv("TWC_TARNVALE_UP_TOPIC", (prefix + "/up").c_str(), 1);
        setenv("TWC_TARNVALE_DOWN_TOPIC", (prefix + "/down").c_str(), 1);
        log::install(log::parse_filter("error", nullptr), false);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });

        if (!run(clickhouse::init_clickhouse()).ok()) return;
        start_alarm_record_writer(ioc_.get_executor());
        const std::string uri = *mqtt_uri + "?client_id=" + prefix + "&topic=" + prefix + "%2Falarm";
        mqtt::setup_mqtt(ioc_.get_executor(), uri, [this](std::string_view, std::string_view payload) {
            {
                std::lock_guard lock(mutex_);
                messages_.emplace_back(payload);
            }
            return []() -> asio::awaitable<void> { co_return; }();
        });
        ready_ = true;
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    bool ready_ = false;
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

class CollectiveAlarms : public ::testing::Test {
protected:
    void SetUp() override {
        std::string uri;
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
        service_ = Service::get();
        ASSERT_NE(service_, nullptr) << "the back-ends could not be set up";
    }
    Service* service_ = nullptr;
};

TEST_F(CollectiveAlarms, OneGroupAlarmPerRepeatWindowUntilTheRuleIsDropped) {
    Service& s = *service_;
    // Three devices of group g1 in fence 3, one of another group there, one of g1 elsewhere.
    redis::FieldValues cache;
    for (const auto& p : {device(301, "g1", 3), device(302, "g1", 3), device(303, "g2", 3), device(304, "g1", 5),
                          device(305, "g1", 3)})
        cache.emplace_back(std::to_string(p.mac), json::to_json(p));
    ASSERT_TRUE(s.run(redis::replace_hash(redis::REDIS_POOL(), "cache", cache)).ok());

    // A minute's repeat window: checks every 200 ms, one alarm.
    ASSERT_TRUE(s.load_rules({fence_inside_rule("crowd", 60000)}).ok());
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
    ASSERT_TRUE(s.load_rules({fence_inside_rule("busy", 0)}).ok());
    EXPECT_EQ(s.running_tasks(), 1u);
    EXPECT_GE(s.wait_alarms("busy", 3, 15s).size(), 3u);
    ASSERT_TRUE(s.load_rules({}).ok());
    EXPECT_EQ(s.running_tasks(), 0u);
    std::this_thread::sleep_for(300ms);  // a publication under way at the load completes
    const std::size_t at_drop = s.alarms("busy").size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s.alarms("busy").size(), at_drop);
    EXPECT_EQ(s.records("busy", at_drop), at_drop);
}

}  // namespace
}  // namespace tarnwick
