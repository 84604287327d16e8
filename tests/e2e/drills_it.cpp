// Fault drills on the whole service, one process each: a back-end stops, stalls, restarts or comes
// late. Throughout, the process keeps running and serving HTTP, every alarm that reached the broker
// keeps its record once ClickHouse is back, and the service recovers without a restart.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/retention.hpp"
#include "service.hpp"

namespace tarnwick::e2e {
namespace {

// SOS without a repeat window: every rise is an alarm.
const std::string SOS_RULES = "[" + rule("sos", R"({"Individual":{"Sos":{}}})", 0, R"("sound":3,"tts":null)") + "]";

#ifdef TWC_SANITIZE
constexpr std::chrono::seconds ALARM_BOUND{10};
#else
constexpr std::chrono::seconds ALARM_BOUND{3};
#endif

// One service process on the given stores; devices 20241.. bound to users of group g1.
class Drill : public ::testing::Test {
protected:
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis_);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt_);
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse_);
    }

    void make(const std::string& redis, const std::string& mqtt, const std::string& clickhouse) {
        prefix_ = test::fresh_database_name("drill");
        service_ = std::make_unique<Service>(
            Stores{redis, mqtt, test::clickhouse_uri_with_database(clickhouse, prefix_)}, prefix_);
        mqtt_uri_ = mqtt;
    }

    bool seed() {
        std::vector<std::tuple<std::uint64_t, std::string, std::string>> devices;
        for (std::uint64_t mac = 20241; mac < 20241 + DEVICES; ++mac)
            devices.emplace_back(mac, "u" + std::to_string(mac), "g1");
        auto seeded = service_->seed(runner_, devices);
        if (!seeded.ok()) ADD_FAILURE() << seeded.error().chain();
        return seeded.ok();
    }

    // A subscriber of its own (a new one after a broker restart: the broker forgot the old one's
    // subscription); the alarms the one before saw are still counted.
    bool watch() {
        if (watch_) earlier_alarms_ += watch_->on(service_->alarm_topic(), SOS_EVENT).size();
        watch_ = std::make_unique<Watch>(mqtt_uri_, prefix_);
        return watch_->ready();
    }

    void TearDown() override {
        if (HasFailure() && service_) std::printf("%s\n", service_->logs().substr(0, 60000).c_str());
    }

    // A report of `mac` with the SOS button as given.
    void report(std::uint64_t mac, int sos) {
        watch_->publish(service_->input_topic(), Report{.mac = mac, .ts = test::now_millis(), .sos = sos}.message());
    }

    // Alarm events of `mac` on the broker.
    std::size_t alarms(std::uint64_t mac) {
        return watch_->on(service_->alarm_topic(), fmt::format(R"("mac":{},)", mac)).size();
    }

    // A rise of the SOS button of `mac` (a release first) and its alarm on the broker within `limit`.
    bool raise(std::uint64_t mac, std::chrono::milliseconds limit) {
        const std::size_t before = alarms(mac);
        report(mac, 0);
        std::this_thread::sleep_for(100ms);
        report(mac, 1);
        return eventually([&] { return alarms(mac) > before; }, limit);
    }

    // HTTP answers while a back-end is away: the rule list needs Redis, the counts ClickHouse.
    bool serves() {
        auto reply = service_->get("/alarms");
        return reply.status == 200 || reply.status == 500;
    }

    // Every alarm that reached the broker has its record.
    void expect_every_alarm_stored(std::chrono::seconds limit = 30s) {
        const auto events = earlier_alarms_ + watch_->on(service_->alarm_topic(), SOS_EVENT).size();
        EXPECT_GT(events, 0u);
        const auto records = [&] { return service_->total("/records?page=1&limit=1"); };
        EXPECT_TRUE(eventually([&] { return records() == static_cast<long long>(events); }, limit))
            << records() << " records for " << events << " alarms";
    }

    static constexpr std::uint64_t DEVICES = 5;
    static constexpr const char* SOS_EVENT = R"("alarm_id":"sos")";
    std::size_t earlier_alarms_ = 0;
    test::Runner runner_;
    std::string redis_, mqtt_, clickhouse_;
    std::string prefix_, mqtt_uri_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Watch> watch_;
};

TEST_F(Drill, RedisRestartedOnItsPort) {
    test::PrivateBackend own("redis");
    make(own.get("TWC_TEST_REDIS_URI"), mqtt_, clickhouse_);
    ASSERT_TRUE(seed());
    ASSERT_TRUE(watch());
    ASSERT_TRUE(service_->start()) << service_->logs();
    ASSERT_EQ(service_->send("PUT", "/alarms", SOS_RULES).status, 204);
    ASSERT_TRUE(raise(20241, 5s));

    own.stop();
    report(20242, 0);
    report(20242, 1);
    ASSERT_TRUE(eventually([&] { return service_->logs().find("cache error: ") != std::string::npos; }, 10s))
        << "a report that cannot reach Redis is logged";
    EXPECT_EQ(service_->get("/alarms").status, 500);
    EXPECT_TRUE(eventually([&] { return service_->total("/records?page=1&limit=1") == 1; }, 5s))
        << "HTTP is served while Redis is away";

    own.restart();
    // The bindings went with the server's memory: bind the devices again.
    ASSERT_TRUE(eventually([&] { return seed(); }, 10s));
    EXPECT_TRUE(eventually([&] { return raise(20243, 2s); }, 20s)) << "reports succeed again, no restart";
    EXPECT_EQ(service_->get("/alarms").status, 200);
    EXPECT_TRUE(service_->process().running());
    expect_every_alarm_stored();
}

TEST_F(Drill, BrokerRestartedWithoutPersistence) {
    test::PrivateBackend broker("mosquitto");
    make(redis_, broker.get("TWC_TEST_MQTT_URI"), clickhouse_);
    ASSERT_TRUE(seed());
    ASSERT_TRUE(watch());
    ASSERT_TRUE(service_->start()) << service_->logs();
    ASSERT_EQ(service_->send("PUT", "/alarms", SOS_RULES).status, 204);
    ASSERT_TRUE(raise(20241, 5s));

    broker.stop();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(serves());
    EXPECT_TRUE(eventually([&] { return service_->total("/records?page=1&limit=1") == 1; }, 5s));
    broker.restart();
    // The broker forgot every subscription: the service subscribes again on its own.
    ASSERT_TRUE(watch());
    EXPECT_TRUE(eventually([&] { return raise(20242, 2s); }, 30s)) << "input and publications resume";
    EXPECT_TRUE(service_->process().running());
    expect_every_alarm_stored();
}

TEST_F(Drill, ClickHouseStoppedAlarmsStillGoOut) {
    test::PrivateBackend endpoint("clickhouse");
    make(redis_, mqtt_, endpoint.get("TWC_TEST_CLICKHOUSE_URI"));
    ASSERT_TRUE(seed());
    ASSERT_TRUE(watch());
    ASSERT_TRUE(service_->start()) << service_->logs();
    ASSERT_EQ(service_->send("PUT", "/alarms", SOS_RULES).status, 204);
    ASSERT_TRUE(raise(20241, 5s));

    endpoint.stop();
    const std::size_t dispatches = watch_->on(service_->up_topic()).size();
    for (std::uint64_t mac = 20242; mac < 20241 + DEVICES; ++mac) EXPECT_TRUE(raise(mac, ALARM_BOUND)) << mac;
    EXPECT_EQ(watch_->wait(service_->up_topic(), "", dispatches + DEVICES - 1).size(), dispatches + DEVICES - 1)
        << "every dispatch goes out";
    EXPECT_TRUE(eventually(
        [&] { return service_->logs().find("Failed to end alarm record insert") != std::string::npos; }, 10s))
        << "the failed insert is logged";
    EXPECT_EQ(service_->get("/records?page=1&limit=1").status, 500) << "HTTP answers while ClickHouse is away";
    EXPECT_EQ(service_->get("/alarms").status, 200);

    endpoint.restart();
    EXPECT_TRUE(service_->process().running());
    expect_every_alarm_stored(60s);
}

TEST_F(Drill, ClickHouseStalledAlarmsOfOtherDevicesStillGoOut) {
    test::PrivateBackend endpoint("clickhouse");
    make(redis_, mqtt_, endpoint.get("TWC_TEST_CLICKHOUSE_URI"));
    ASSERT_TRUE(seed());
    ASSERT_TRUE(watch());
    ASSERT_TRUE(service_->start()) << service_->logs();
    ASSERT_EQ(service_->send("PUT", "/alarms", SOS_RULES).status, 204);
    ASSERT_TRUE(raise(20241, 5s));

    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);  // accepts connections, never answers
    for (std::uint64_t mac = 20241; mac < 20241 + DEVICES; ++mac) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(raise(mac, ALARM_BOUND)) << mac;
        std::printf("alarm of %llu on the broker after %lld ms\n", static_cast<unsigned long long>(mac),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                            .count()));
    }
    EXPECT_TRUE(port_open(service_->port()));
    EXPECT_EQ(service_->get("/alarms").status, 200) << "HTTP served while ClickHouse stalls";
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_TRUE(service_->process().running());
    expect_every_alarm_stored(60s);
}

TEST_F(Drill, StartUpWithClickHouseAndRedisLate) {
    test::PrivateBackend own_redis("redis");
    test::PrivateBackend endpoint("clickhouse");
    make(own_redis.get("TWC_TEST_REDIS_URI"), mqtt_, endpoint.get("TWC_TEST_CLICKHOUSE_URI"));
    ASSERT_TRUE(seed());
    ASSERT_TRUE(watch());
    endpoint.stop();
    own_redis.stop();

    ASSERT_FALSE(service_->start(4s));
    EXPECT_TRUE(service_->process().running());
    endpoint.restart();
    ASSERT_TRUE(service_->process().wait_for_output("Alarm settings not loaded, trying again every 5 s", 30s))
        << service_->logs();
    ASSERT_TRUE(service_->process().wait_for_output("HTTP Server listening on", 10s))
        << "start-up goes on without rules";
    EXPECT_EQ(service_->get("/alarms").status, 500);

    own_redis.restart();
    ASSERT_TRUE(seed());
    ASSERT_EQ(service_->send("PUT", "/alarms", SOS_RULES).status, 204);
    EXPECT_TRUE(eventually([&] { return raise(20241, 2s); }, 20s));
    EXPECT_TRUE(service_->process().running());
    expect_every_alarm_stored();
}

// The service was stopped for a day: one device's state ran out meanwhile, another's lifetime is
// still kept in the set an earlier build named. Before the first report, the one is gone and the
// other's lifetime is in the current set.
TEST_F(Drill, StartUpSweepsStatesThatRanOutWhileStopped) {
    make(redis_, mqtt_, clickhouse_);
    redis::Pool pool(redis_, prefix_);
    const std::string key = pool.key("cache");
    const std::string earlier = redis::earlier_retention_key(key);
    const std::string companion = redis::retention_key(key);
    auto run = [&](const redis::Command& command) {
        return runner_.run([&]() -> boost::asio::awaitable<Result<resp::Value>> {
            auto conn = co_await pool.get_connection();
            if (!conn) co_return std::move(conn).error();
            co_return co_await redis::run_command(*conn, command);
        });
    };
    const std::int64_t now = test::now_millis();
    ASSERT_TRUE(run({"HSET", key, "20241", "{}", "20242", "{}"}).ok());
    ASSERT_TRUE(
        run({"ZADD", earlier, std::to_string(now - 86'400'000), "20241", std::to_string(now + 3'600'000), "20242"})
            .ok());

    ASSERT_TRUE(service_->start()) << service_->logs();
    auto left = run({"HKEYS", key});
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->elements.size(), 1u) << service_->logs();
    EXPECT_EQ(left->elements[0].text, "20242");
    auto lifetime = run({"ZSCORE", companion, "20242"});
    ASSERT_TRUE(lifetime.ok());
    EXPECT_EQ(lifetime->text, std::to_string(now + 3'600'000));
    EXPECT_EQ(run({"EXISTS", earlier})->integer, 0);
    (void)run({"DEL", key, companion});
}

}  // namespace
}  // namespace tarnwick::e2e
