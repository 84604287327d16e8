// A record the alarm engine raises is announced on the live stream once it is stored, so an
// operator who acts on it the moment it shows up changes it; the report path still never waits for
// ClickHouse: with ClickHouse frozen or down the dispatch goes out at once and the announcement
// follows, an action on a record not stored yet waits for it, a record the server refuses is
// dropped though announced, and the end of the process stores and announces what it holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "clickhouse/init.hpp"
#include "service.hpp"
#include "support/clickhouse_endpoint.hpp"

namespace tarnwick::e2e {
namespace {

#ifdef TWC_SANITIZE
constexpr std::chrono::seconds PROMPT{10};
#else
constexpr std::chrono::seconds PROMPT{3};
#endif

const std::string RESOLVE = R"({"status":"resolved","remark":"on my way"})";
const std::string NEW_RECORD = R"("type":"new_alarm_record")";

// SOS without a repeat window (every rise is an alarm), and a collective rule that counts the
// workers inside fence 3 and raises once a minute.
const std::string SOS = rule("sos", R"({"Individual":{"Sos":{}}})", 0, R"("sound":3,"tts":null)");
const std::string CROWD = rule(
    "crowd",
    R"({"Collective":{"check_interval_ms":200,"data":{"FenceInside":{"fence":3,"levels":[[1,null],null,null,null]}}}})",
    60000);

class AnnouncedRecords : public ::testing::Test {
protected:
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis_);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt_);
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse_);
    }

    // The service on `clickhouse` (the shared endpoint unless a test brings its own), devices
    // 20231.. bound to users of group g1, the rules, a subscriber and a live stream.
    void start(const std::string& clickhouse, const std::string& rules) {
        prefix_ = test::fresh_database_name("announced");
        clickhouse_uri_ = test::clickhouse_uri_with_database(clickhouse, prefix_);
        service_ = std::make_unique<Service>(Stores{redis_, mqtt_, clickhouse_uri_}, prefix_);
        std::vector<std::tuple<std::uint64_t, std::string, std::string>> devices;
        for (std::uint64_t mac = 20231; mac < 20235; ++mac) devices.emplace_back(mac, "u" + std::to_string(mac), "g1");
        auto seeded = service_->seed(runner_, devices);
        ASSERT_TRUE(seeded.ok()) << seeded.error().chain();
        watch_ = std::make_unique<Watch>(mqtt_, prefix_);
        ASSERT_TRUE(watch_->ready());
        ASSERT_TRUE(service_->start()) << service_->logs();
        ASSERT_EQ(service_->send("PUT", "/alarms", rules).status, 204);
        live_ = std::make_unique<LiveStream>(service_->port());
        ASSERT_TRUE(live_->open());
    }

    void TearDown() override {
        if (HasFailure() && service_) std::printf("%s\n", service_->logs().substr(0, 60000).c_str());
    }

    void report(std::uint64_t mac, int sos, int fence = 1) {
        watch_->publish(service_->input_topic(),
                        Report{.mac = mac, .ts = test::now_millis(), .sos = sos, .fence = fence}.message());
    }

    // An SOS rise of `mac` (a release first, so that every call raises one alarm).
    void press(std::uint64_t mac) {
        report(mac, 0);
        std::this_thread::sleep_for(100ms);
        report(mac, 1);
    }

    // The id of the n-th (from 1) record of `alarm_id` announced live, once it came; "" if not in time.
    std::string announced(const std::string& alarm_id, std::size_t n, std::chrono::milliseconds limit) {
        std::vector<std::string> ids;
        eventually(
            [&] {
                ids = announced_record_ids(live_->text(20ms), alarm_id);
                return ids.size() >= n;
            },
            limit);
        return ids.size() >= n ? ids[n - 1] : "";
    }

    // Whether the record is listed with `status` in GET /records.
    bool listed_as(const std::string& id, const std::string& status) {
        auto page = service_->get("/records?page=1&limit=1000&statuses=" + status);
        return page.status == 200 && page.body.find(R"("id":")" + id + '"') != std::string::npos;
    }

    test::Runner runner_;
    std::string redis_, mqtt_, clickhouse_, prefix_, clickhouse_uri_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Watch> watch_;
    std::unique_ptr<LiveStream> live_;
};

TEST_F(AnnouncedRecords, ActionPostedTheMomentTheRecordIsAnnouncedChangesIt) {
    start(clickhouse_, "[" + SOS + "," + CROWD + "]");
    for (std::uint64_t mac = 20231; mac < 20235; ++mac) report(mac, 0);  // baselines

    // Six alarms in a row, each resolved as soon as it shows up.
    for (std::size_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        press(20231);
        const std::string id = announced("sos", n, PROMPT);
        ASSERT_FALSE(id.empty()) << live_->text();
        auto acted = service_->send("POST", "/records/" + id, RESOLVE);
        ASSERT_EQ(acted.status, 204) << acted.body;
        EXPECT_TRUE(listed_as(id, "resolved")) << service_->get("/records?page=1&limit=1000").body;
        EXPECT_FALSE(listed_as(id, "pending"));
    }

    // A group alarm: a worker enters fence 3 and the collective rule counts one.
    report(20232, 0, 3);
    const std::string id = announced("crowd", 1, PROMPT + 5s);
    ASSERT_FALSE(id.empty()) << live_->text();
    auto acted = service_->send("POST", "/records/" + id, RESOLVE);
    ASSERT_EQ(acted.status, 204) << acted.body;
    EXPECT_TRUE(listed_as(id, "resolved"));
    EXPECT_EQ(service_->count("/count/pending"), 0);
}

TEST_F(AnnouncedRecords, BurstOfAlarmsStoredTogetherReachesALiveReaderWhole) {
    // Alarms of many devices while ClickHouse is frozen: once it answers, their records are stored
    // by one INSERT and announced together, several times what the stream holds for a reader.
    constexpr std::uint64_t BURST = 500;
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> devices;
    for (std::uint64_t mac = 30000; mac < 30000 + BURST; ++mac)
        devices.emplace_back(mac, "w" + std::to_string(mac), "g1");
    auto seeded = service_->seed(runner_, devices);
    ASSERT_TRUE(seeded.ok()) << seeded.error().chain();
    const auto publish = [&](int sos) {
        const std::string file = "/tmp/" + prefix_ + ".burst";
        {
            std::ofstream out(file);
            for (std::uint64_t mac = 30000; mac < 30000 + BURST; ++mac)
                out << Report{.mac = mac, .ts = test::now_millis(), .sos = sos}.message() << "\n";
        }
        auto sent = test::run({"sh", "-c",
                               fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -t {} -l < {}", mqtt_port(mqtt_),
                                           service_->input_topic(), file)});
        std::remove(file.c_str());
        EXPECT_EQ(sent.status, 0) << sent.err;
    };
    publish(0);  // the baselines
    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);

    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    publish(1);
    EXPECT_EQ(watch_->wait(service_->alarm_topic(), R"("alarm_id":"sos")", BURST, PROMPT + 30s).size(), BURST);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(live_->count(NEW_RECORD, BURST, 30s), BURST);
    EXPECT_EQ(service_->logs().find("SSE stream lagged"), std::string::npos) << "the reader kept up";
}

TEST_F(AnnouncedRecords, FrozenClickHouseHoldsTheAnnouncementNotTheDispatch) {
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    report(20231, 0);
    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);

    ASSERT_EQ(kill(pid, SIGSTOP), 0);  // takes the INSERT, never answers
    press(20231);
    EXPECT_EQ(watch_->wait(service_->up_topic(), R"("cmd":65535)", 1, PROMPT).size(), 1u) << "dispatched at once";
    EXPECT_EQ(watch_->wait(service_->alarm_topic(), R"("alarm_id":"sos")", 1, PROMPT).size(), 1u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(live_->text(), NEW_RECORD), 0u) << "not announced before it is stored";

    ASSERT_EQ(kill(pid, SIGCONT), 0);
    const std::string id = announced("sos", 1, PROMPT + 5s);
    ASSERT_FALSE(id.empty()) << live_->text();
    EXPECT_TRUE(listed_as(id, "pending")) << "listed the moment it is announced";
    auto acted = service_->send("POST", "/records/" + id, RESOLVE);
    ASSERT_EQ(acted.status, 204) << acted.body;
    EXPECT_TRUE(listed_as(id, "resolved"));
}

TEST_F(AnnouncedRecords, FailedStoreIsAnnouncedAndAnActionWaitsForTheRetry) {
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    report(20231, 0);

    endpoint.stop();
    press(20231);
    // The INSERT is refused at once: the announcement follows its failure, the record stays held.
    const std::string id = announced("sos", 1, PROMPT);
    ASSERT_FALSE(id.empty()) << live_->text();
    EXPECT_NE(service_->logs().find("Failed to end alarm record insert"), std::string::npos);

    auto action = std::async(std::launch::async, [&] { return service_->send("POST", "/records/" + id, RESOLVE); });
    EXPECT_EQ(action.wait_for(1500ms), std::future_status::timeout) << "the action waits for its record";
    endpoint.restart();
    ASSERT_EQ(action.wait_for(40s), std::future_status::ready);
    auto acted = action.get();
    ASSERT_EQ(acted.status, 204) << acted.body;
    EXPECT_TRUE(listed_as(id, "resolved")) << service_->get("/records?page=1&limit=10").body;
    EXPECT_FALSE(listed_as(id, "pending"));
    EXPECT_EQ(occurrences(live_->text(), NEW_RECORD), 1u) << "announced once, though stored at the second try";
}

TEST_F(AnnouncedRecords, RefusedRecordIsAnnouncedAndDroppedAndAnActionOnItChangesNothing) {
    start(clickhouse_, "[" + SOS + "]");
    // The records of user u20232 break a constraint: sending them again would be refused again.
    ASSERT_TRUE(test::set_endpoint_faults(clickhouse_, prefix_, "refuse=u20232&refuse_code=469"));
    report(20231, 0);
    report(20232, 0);

    press(20232);
    const std::string refused = announced("sos", 1, PROMPT);
    ASSERT_FALSE(refused.empty()) << live_->text();
    EXPECT_TRUE(eventually(
        [&] {
            return service_->logs().find("Dropped 1 alarm record rows the server refused: bad response: Code: 469.") !=
                   std::string::npos;
        },
        PROMPT))
        << service_->logs();
    auto acted = service_->send("POST", "/records/" + refused, RESOLVE);
    ASSERT_EQ(acted.status, 204) << acted.body;
    EXPECT_NE(service_->get("/records/" + refused).body.find(R"("status":"resolved")"), std::string::npos)
        << "the action is stored";

    // The writer goes on: the next record is stored at once, and the refused one never shows.
    press(20231);
    const std::string stored = announced("sos", 2, PROMPT);
    ASSERT_FALSE(stored.empty()) << live_->text();
    EXPECT_TRUE(listed_as(stored, "pending"));
    auto page = service_->get("/records?page=1&limit=1000");
    EXPECT_EQ(page.body.find(refused), std::string::npos) << page.body;
    EXPECT_EQ(service_->count("/count/pending"), 1);
}

TEST_F(AnnouncedRecords, TerminationStoresAndAnnouncesWhatIsHeld) {
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    report(20231, 0);
    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);

    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    press(20231);
    ASSERT_EQ(watch_->wait(service_->up_topic(), R"("cmd":65535)", 1, PROMPT).size(), 1u);
    ASSERT_EQ(kill(service_->process().pid(), SIGTERM), 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return !service_->process().running(); }, 10s)) << "ends within its limits";

    EXPECT_EQ(occurrences(live_->text(1s), NEW_RECORD), 1u) << "announced before the end";
    const std::string id = announced_record_id(live_->text(), "sos");
    auto client = runner_.run([&]() { return clickhouse::connect_clickhouse(clickhouse_uri_); });
    ASSERT_TRUE(client.ok()) << client.error().chain();
    auto stored = runner_.run([&]() {
        return client->fetch_one<test::CountRow>("SELECT count() FROM alarm_records WHERE id = '" + id + "'");
    });
    ASSERT_TRUE(stored.ok()) << stored.error().chain();
    EXPECT_EQ(stored->count, 1u);
}

}  // namespace
}  // namespace tarnwick::e2e
