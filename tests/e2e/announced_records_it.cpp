// A record the alarm engine raises is announced on the live stream once it is stored, so an
// operator who acts on it the moment it shows up changes it; the report path still never waits for
// ClickHouse: with ClickHouse frozen or down the dispatch goes out at once and the announcement
// follows, an action on a record not stored yet waits for it, a record the server refuses is
// dropped though announced, and the end of the process stores and announces what it holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <set>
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

// The stream of a browser whose connection died: it never reads, and once the service has written
// more than the socket buffers hold its writes stall.
std::unique_ptr<test::HttpConnection> dead_stream(std::uint16_t port) {
    auto c = std::make_unique<test::HttpConnection>(port);
    c->send("GET /web-sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    EXPECT_TRUE(c->read_reply(true));
    c->shrink_receive_buffer();
    return c;
}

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

    // `n` alarms of devices 30000 … (bound to users of g1, each with its baseline) raised while the
    // endpoint's server `pid` is frozen, so that once it answers their records are stored by one
    // INSERT and announced together. The number of their live events that reached live_.
    std::size_t burst_stored_together(pid_t pid, std::uint64_t n) {
        std::vector<std::tuple<std::uint64_t, std::string, std::string>> devices;
        for (std::uint64_t mac = 30000; mac < 30000 + n; ++mac)
            devices.emplace_back(mac, "w" + std::to_string(mac), "g1");
        auto seeded = service_->seed(runner_, devices);
        EXPECT_TRUE(seeded.ok()) << seeded.error().chain();
        const auto publish = [&](int sos) {
            const std::string file = "/tmp/" + prefix_ + ".burst";
            {
                std::ofstream out(file);
                for (std::uint64_t mac = 30000; mac < 30000 + n; ++mac)
                    out << Report{.mac = mac, .ts = test::now_millis(), .sos = sos}.message() << "\n";
            }
            auto sent = test::run({"sh", "-c",
                                   fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -t {} -l < {}", mqtt_port(mqtt_),
                                               service_->input_topic(), file)});
            std::remove(file.c_str());
            EXPECT_EQ(sent.status, 0) << sent.err;
        };
        publish(0);  // the baselines
        const std::size_t events = watch_->on(service_->alarm_topic(), R"("alarm_id":"sos")").size();
        const std::size_t announced = occurrences(live_->text(), NEW_RECORD);
        EXPECT_EQ(kill(pid, SIGSTOP), 0);
        publish(1);
        EXPECT_EQ(watch_->wait(service_->alarm_topic(), R"("alarm_id":"sos")", events + n, PROMPT + 30s).size(),
                  events + n);
        EXPECT_EQ(kill(pid, SIGCONT), 0);
        return live_->count(NEW_RECORD, announced + n, 30s) - announced;
    }

    // Milliseconds from an SOS press of `mac` to its record's live event at live_.
    std::optional<std::chrono::milliseconds> press_to_event(std::uint64_t mac) {
        const std::size_t before = announced_record_ids(live_->text(0ms), "sos").size();
        report(mac, 0);
        std::this_thread::sleep_for(100ms);
        const auto pressed = std::chrono::steady_clock::now();
        report(mac, 1);
        if (announced("sos", before + 1, PROMPT).empty()) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    }

    // The times from press to live event of `n` presses, one after another, shortest first. A busy
    // machine only adds to them: the shortest is the steadiest figure.
    std::vector<std::chrono::milliseconds> press_to_event_times(std::size_t n) {
        std::vector<std::chrono::milliseconds> delays;
        for (std::size_t i = 0; i < n; ++i) {
            auto delay = press_to_event(20231 + i % 4);
            EXPECT_TRUE(delay) << live_->text();
            if (delay) delays.push_back(*delay);
        }
        std::sort(delays.begin(), delays.end());
        if (delays.empty()) delays.push_back(std::chrono::milliseconds::max());
        return delays;
    }

    // Attaches dead streams until there are `streams` of them and puts each far behind: the reader is
    // away while they fill up with megabytes of rule updates, then more messages than half the ring,
    // so that their writes stall. live_ is a new stream afterwards.
    void attach_dead_streams(std::vector<std::unique_ptr<test::HttpConnection>>& dead, std::size_t streams) {
        live_.reset();
        while (dead.size() < streams) dead.push_back(dead_stream(service_->port()));
        const std::string big = R"([{"id":"sos","level":2,"time_window_ms":0,"cron":null,)"
                                R"("data":{"Individual":{"Sos":{}}},"extra":")" +
                                std::string(1'900'000, 'x') + R"(","groups":["g1"],"sound":3,"tts":null}])";
        for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->send("PUT", "/alarms", big).status, 204);
        for (int i = 0; i < 70; ++i) EXPECT_EQ(service_->send("PUT", "/alarms", "[" + SOS + "]").status, 204);
        live_ = std::make_unique<LiveStream>(service_->port());
        EXPECT_TRUE(live_->open());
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
    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(burst_stored_together(pid, BURST), BURST);
    EXPECT_EQ(service_->logs().find("SSE stream lagged"), std::string::npos) << "the reader kept up";
}

// ClickHouse takes the INSERTs and answers nothing (a stalled disk, a long freeze): the devices hear
// at once, and the consoles learn of each record within a second of the hang's first INSERT, not at
// the INSERT's time-out. An action posted on the live event waits for its record and is answered
// once ClickHouse answers again; each record is announced once, in the order raised. A hang shorter
// than the bound changes nothing: the record is announced once stored.
TEST_F(AnnouncedRecords, HungClickHouseHoldsNoConsoleBack) {
    struct Case {
        const char* name;
        std::size_t during;              // SOS presses 2 s into the hang, the four devices in turn
        std::chrono::milliseconds thaw;  // after the first alarm: ClickHouse answers again
    };
    const Case cases[] = {
        {"the first alarm of a hang", 0, 8s},
        {"one raised during it", 1, 8s},
        {"a burst raised during it", 20, 8s},
        {"answering again before the bound", 0, 300ms},
    };
    const std::string late_line = "No answer to the alarm record insert within 1000 ms";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateBackend endpoint("clickhouse");
        start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
        for (std::uint64_t mac = 20231; mac < 20235; ++mac) report(mac, 0);  // baselines
        const pid_t pid = backend_pid(endpoint, "clickhouse");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(300ms);

        // The first alarm of the hang: its INSERT is taken and never answered.
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        const auto frozen = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> raised{20231};
        report(20231, 1);
        EXPECT_EQ(watch_->wait(service_->up_topic(), R"("cmd":65535)", 1, PROMPT).size(), 1u) << "dispatched at once";
        EXPECT_EQ(watch_->wait(service_->alarm_topic(), R"("alarm_id":"sos")", 1, PROMPT).size(), 1u);
        std::vector<std::future<test::HttpReply>> actions;
        const auto act_on_live_event = [&](const std::string& id) {
            actions.push_back(
                std::async(std::launch::async, [&, id] { return service_->send("POST", "/records/" + id, RESOLVE); }));
        };
        std::string first;
        if (c.thaw < 1s) {
            std::this_thread::sleep_until(frozen + c.thaw);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            first = announced("sos", 1, PROMPT);
            ASSERT_FALSE(first.empty()) << live_->text();
            EXPECT_TRUE(listed_as(first, "pending")) << "stored before it was announced";
        } else {
            first = announced("sos", 1, 1s + PROMPT);
            const auto after = std::chrono::steady_clock::now() - frozen;
            ASSERT_FALSE(first.empty()) << live_->text();
            EXPECT_GE(after, 900ms) << "announced once the bound passed";
            EXPECT_LT(after, 3s) << "announced at the bound, not at the INSERT's time-out";
            std::printf("hang: first alarm to live event %lld ms\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
        }
        act_on_live_event(first);

        // Alarms raised 2 s into the hang are announced at once, in the order raised.
        if (c.during > 0) {
            std::this_thread::sleep_until(frozen + 2s);
            for (std::size_t pressed = 0; pressed < c.during; pressed += 4) {
                const std::uint64_t end = 20231 + std::min<std::size_t>(4, c.during - pressed);
                for (std::uint64_t mac = 20231; mac < end; ++mac) report(mac, 0);
                std::this_thread::sleep_for(50ms);
                for (std::uint64_t mac = 20231; mac < end; ++mac) {
                    report(mac, 1);
                    raised.push_back(mac);
                }
            }
            const auto pressed = std::chrono::steady_clock::now();
            const std::string last = announced("sos", raised.size(), PROMPT);
            const auto after = std::chrono::steady_clock::now() - pressed;
            ASSERT_FALSE(last.empty()) << live_->text();
            EXPECT_LT(after, 1s) << "announced at once, as while ClickHouse is down";
            EXPECT_LT(std::chrono::steady_clock::now(), frozen + c.thaw) << "before ClickHouse answered";
            std::printf("hang: %zu alarms raised 2 s in, last report to last live event %lld ms\n", raised.size() - 1,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
            act_on_live_event(last);
        }
        for (auto& action : actions)
            EXPECT_EQ(action.wait_for(0ms), std::future_status::timeout) << "the action waits for its record";

        // ClickHouse answers again: the actions are answered and the records show their new status.
        if (c.thaw >= 1s) {
            std::this_thread::sleep_until(frozen + c.thaw);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
        }
        const auto answering = std::chrono::steady_clock::now();
        for (auto& action : actions) {
            ASSERT_EQ(action.wait_for(PROMPT + 2s), std::future_status::ready);
            auto acted = action.get();
            EXPECT_EQ(acted.status, 204) << acted.body;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - answering, PROMPT) << "answered soon after ClickHouse is back";
        const auto ids = announced_record_ids(live_->text(0ms), "sos");
        EXPECT_TRUE(listed_as(ids.front(), "resolved")) << service_->get("/records?page=1&limit=100").body;
        EXPECT_TRUE(listed_as(ids.back(), "resolved"));
        EXPECT_EQ(service_->count("/count/pending"),
                  static_cast<long long>(raised.size() - (raised.size() > 1 ? 2 : 1)));

        // Each record announced once (not again when its INSERT ended), in the order raised.
        ASSERT_TRUE(
            eventually([&] { return occurrences(service_->logs(), "Inserted alarm record") >= raised.size(); }, PROMPT))
            << service_->logs();
        const std::string stream = live_->text(300ms);
        EXPECT_EQ(occurrences(stream, NEW_RECORD), raised.size()) << stream;
        std::vector<std::uint64_t> macs;
        const std::string key = R"("macs":[)";
        for (auto at = stream.find(key); at != std::string::npos; at = stream.find(key, at + 1))
            macs.push_back(std::stoull(stream.substr(at + key.size())));
        EXPECT_EQ(macs, raised) << "announced in the order raised";
        EXPECT_EQ(occurrences(service_->logs(), late_line), c.thaw >= 1s ? 1u : 0u) << service_->logs();
        if (HasFailure()) return;
        ASSERT_EQ(kill(service_->process().pid(), SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return !service_->process().running(); }, 10s));
    }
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

TEST_F(AnnouncedRecords, DeadStreamsSlowNoOtherReader) {
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    for (std::uint64_t mac = 20231; mac < 20235; ++mac) report(mac, 0);  // baselines
    const auto alone = press_to_event_times(8);

    std::vector<std::unique_ptr<test::HttpConnection>> dead;
    for (std::size_t streams : {1, 3}) {
        SCOPED_TRACE(streams);
        attach_dead_streams(dead, streams);
        ASSERT_FALSE(HasFailure());

        // The first lone alarm waits for the dead streams once (which shows they are far behind); the
        // next ones reach the reader as fast as without them (before, every one waited 100 ms).
        const auto first = press_to_event(20231);
        ASSERT_TRUE(first) << live_->text();
        EXPECT_GE(*first, 100ms) << "the dead streams are behind";
        const auto with_dead = press_to_event_times(8);
        EXPECT_LT(with_dead.front(), alone.front() + 60ms) << "shortest alone " << alone.front().count() << " ms";
        std::printf(
            "lone alarm, press to live event (shortest, median): alone %lld, %lld ms; %zu dead stream(s) "
            "%lld, %lld ms\n",
            static_cast<long long>(alone.front().count()), static_cast<long long>(alone[alone.size() / 2].count()),
            streams, static_cast<long long>(with_dead.front().count()),
            static_cast<long long>(with_dead[with_dead.size() / 2].count()));
    }

    // A burst stored by one INSERT reaches the reader whole, the dead streams still attached.
    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(burst_stored_together(pid, 500), 500u);
    EXPECT_EQ(service_->logs().find("SSE stream lagged"), std::string::npos) << "the reader kept up";
}

// ClickHouse is down long enough for the writer's pause to have grown to 30 s; an action on the held
// record is answered soon after ClickHouse answers again, whether it was posted before or after.
TEST_F(AnnouncedRecords, ActionWaitingThroughAnOutageIsAnsweredOnceClickHouseIsBack) {
    struct Case {
        const char* name;
        bool posted_before;  // the action waits through the outage's end, or comes right after it
    };
    for (const Case c : {Case{"posted during the outage", true}, Case{"posted once ClickHouse answers", false}}) {
        SCOPED_TRACE(c.name);
        test::PrivateBackend endpoint("clickhouse");
        start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
        report(20231, 0);

        endpoint.stop();
        press(20231);
        const std::string id = announced("sos", 1, PROMPT);
        ASSERT_FALSE(id.empty()) << live_->text();
        ASSERT_TRUE(service_->process().wait_for_output("trying again in 30000 ms", 60s)) << "the pause has grown";

        std::future<test::HttpReply> action;
        const auto post = [&] {
            action = std::async(std::launch::async, [&] { return service_->send("POST", "/records/" + id, RESOLVE); });
        };
        if (c.posted_before) {
            post();
            const auto tries = [&] { return occurrences(service_->logs(), "Failed to end alarm record insert"); };
            const std::size_t before = tries();
            EXPECT_EQ(action.wait_for(2500ms), std::future_status::timeout) << "the action waits for its record";
            EXPECT_GE(tries() - before, 1u) << "tried again every second while the action waits";
            EXPECT_LE(tries() - before, 4u);
        }
        endpoint.restart();
        const auto answering = std::chrono::steady_clock::now();
        if (!c.posted_before) post();
        ASSERT_EQ(action.wait_for(PROMPT), std::future_status::ready) << "answered soon after ClickHouse is back";
        EXPECT_LT(std::chrono::steady_clock::now() - answering, PROMPT);
        auto acted = action.get();
        ASSERT_EQ(acted.status, 204) << acted.body;
        EXPECT_TRUE(listed_as(id, "resolved")) << service_->get("/records?page=1&limit=10").body;
        if (HasFailure()) return;
        ASSERT_EQ(kill(service_->process().pid(), SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return !service_->process().running(); }, 10s));
    }
}

TEST_F(AnnouncedRecords, TerminationAnnouncesRecordsNotStoredInTheOrderRaised) {
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    for (std::uint64_t mac = 20231; mac < 20235; ++mac) report(mac, 0);
    const pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);

    // Six alarms while ClickHouse takes the first INSERT and never answers, then TERM: at the
    // drain's deadline the six are announced though not stored.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const std::vector<std::uint64_t> raised{20233, 20231, 20234, 20232, 20231, 20233};
    for (std::size_t i = 0; i < raised.size(); ++i) {
        press(raised[i]);
        ASSERT_EQ(watch_->wait(service_->alarm_topic(), R"("alarm_id":"sos")", i + 1, PROMPT).size(), i + 1);
    }
    ASSERT_EQ(kill(service_->process().pid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !service_->process().running(); }, 15s)) << "ends within its limits";
    ASSERT_EQ(kill(pid, SIGCONT), 0);

    std::vector<std::uint64_t> announced;
    const std::string stream = live_->text(1s);
    const std::string key = R"("macs":[)";
    for (auto at = stream.find(key); at != std::string::npos; at = stream.find(key, at + 1))
        announced.push_back(std::stoull(stream.substr(at + key.size())));
    EXPECT_EQ(announced, raised) << "announced in the order raised";
    EXPECT_NE(service_->logs().find("6 alarm record rows not stored before the end"), std::string::npos)
        << service_->logs();

    // Counted as not stored, the record whose INSERT was under way is stored all the same once
    // ClickHouse gets to it after the end; those waiting behind it are lost.
    const auto ids = announced_record_ids(stream, "sos");
    ASSERT_EQ(ids.size(), raised.size());
    auto client = runner_.run([&]() { return clickhouse::connect_clickhouse(clickhouse_uri_); });
    ASSERT_TRUE(client.ok()) << client.error().chain();
    const auto stored = [&](const std::string& id) -> std::uint64_t {
        auto n = runner_.run([&]() {
            return client->fetch_one<test::CountRow>("SELECT count() FROM alarm_records WHERE id = '" + id + "'");
        });
        EXPECT_TRUE(n.ok()) << n.error().chain();
        return n.ok() ? n->count : 0;
    };
    EXPECT_TRUE(eventually([&] { return stored(ids.front()) == 1; }, 10s)) << "the INSERT under way at the end";
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(stored(ids[i]), 0u) << i;
}

// What a reader that keeps up sees while a dead stream stays attached and ClickHouse hangs, is down
// for a minute and comes back, and hangs again at the end: every record announced once, promptly
// (the first of a hang at the bound), the records of the outage stored once ClickHouse is back.
TEST_F(AnnouncedRecords, ReaderKeepsUpThroughHangOutageAndShutdownWithADeadStream) {
    test::PrivateBackend endpoint("clickhouse");
    start(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "[" + SOS + "]");
    for (std::uint64_t mac = 20231; mac < 20235; ++mac) report(mac, 0);  // baselines
    std::vector<std::unique_ptr<test::HttpConnection>> dead;
    attach_dead_streams(dead, 1);
    ASSERT_FALSE(HasFailure());
    pid_t pid = backend_pid(endpoint, "clickhouse");
    ASSERT_GT(pid, 0);
    std::size_t raised = 0;
    const auto timed_press = [&](std::uint64_t mac) {
        auto delay = press_to_event(mac);
        ++raised;
        EXPECT_TRUE(delay) << live_->text();
        return delay.value_or(std::chrono::milliseconds::max());
    };
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long long>(d.count()); };

    // A hang: the first record waits for the bound, the next ones do not.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const auto first = timed_press(20231);
    EXPECT_GE(first, 900ms);
    EXPECT_LT(first, 3s);
    std::vector<long long> hung;
    for (std::uint64_t mac = 20232; mac < 20235; ++mac) {
        const auto delay = timed_press(mac);
        EXPECT_LT(delay, 1s) << mac;
        hung.push_back(ms(delay));
    }
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    std::printf("hang, dead stream attached: first alarm %lld ms, the next %lld, %lld, %lld ms\n", ms(first), hung[0],
                hung[1], hung[2]);

    // ClickHouse down for a minute: an alarm every 10 s, each announced at once.
    ASSERT_TRUE(eventually([&] { return occurrences(service_->logs(), "Inserted alarm record") >= raised; }, PROMPT));
    endpoint.stop();
    const auto down = std::chrono::steady_clock::now();
    std::vector<long long> outage;
    std::string held;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_until(down + i * 10s);
        const auto delay = timed_press(20231 + i % 4);
        EXPECT_LT(delay, PROMPT) << i;
        outage.push_back(ms(delay));
        if (i == 0) held = announced("sos", raised, 0ms);
    }
    std::this_thread::sleep_until(down + 60s);
    ASSERT_FALSE(held.empty());
    auto action = std::async(std::launch::async, [&] { return service_->send("POST", "/records/" + held, RESOLVE); });
    endpoint.restart();
    ASSERT_EQ(action.wait_for(PROMPT + 5s), std::future_status::ready) << "answered once ClickHouse is back";
    EXPECT_EQ(action.get().status, 204);
    std::printf("outage of 60 s, dead stream attached: alarms to live events %lld, %lld, %lld, %lld, %lld, %lld ms\n",
                outage[0], outage[1], outage[2], outage[3], outage[4], outage[5]);
    ASSERT_TRUE(eventually([&] { return occurrences(service_->logs(), "Inserted alarm record") >= raised; }, 40s))
        << "the outage's records stored";
    EXPECT_TRUE(listed_as(held, "resolved"));
    EXPECT_EQ(service_->count("/count/pending"), static_cast<long long>(raised - 1));

    // A hang again, then TERM: the record is announced, and the service ends within its limits.
    ASSERT_EQ(kill(pid = backend_pid(endpoint, "clickhouse"), SIGSTOP), 0);
    EXPECT_LT(timed_press(20232), 3s);
    ASSERT_EQ(kill(service_->process().pid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !service_->process().running(); }, 15s)) << "ends within its limits";
    ASSERT_EQ(kill(pid, SIGCONT), 0);

    const std::string stream = live_->text(1s);
    const auto ids = announced_record_ids(stream, "sos");
    EXPECT_EQ(ids.size(), raised) << "each record announced once";
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(service_->logs().find("SSE stream lagged"), std::string::npos) << "the reader kept up";
}

}  // namespace
}  // namespace tarnwick::e2e
