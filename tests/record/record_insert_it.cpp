// The hand-over of alarm records to the service's writer, against the ClickHouse endpoint: before
// the writer is started a record is logged as not stored; after, it is stored without the caller
// waiting and logged once acknowledged; it is announced once stored, and an action can wait for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "clickhouse/init.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "record/insert.hpp"
#include "support/backends.hpp"
#include "support/clickhouse_endpoint.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

AlarmRecord record(const std::string& id, std::int64_t at) {
    AlarmRecord r;
    r.alarm_id = "rule-sos";
    r.id = id;
    r.level = 2;
    r.status = "pending";
    r.position = {121.5, 31.25, 3.0};
    r.area = 4;
    r.fence = 9;
    r.users = {"worker-1"};
    r.macs = {1234567};
    r.data = std::numeric_limits<float>::quiet_NaN();
    r.created_at = at;
    r.updated_at = at;
    return r;
}

TEST(AlarmRecordInsert, HandedOverWithoutWaitingAndLoggedWhenStored) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::LogCapture log;
    test::Pool pool;
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    insert_alarm_record(record("000000000000000000000001", at));
    EXPECT_TRUE(
        log.wait_for("ERROR tarnwick::record: Failed to create alarm record inserter: the ClickHouse client "
                     "is not set up\n",
                     1s))
        << log.text();

    const std::string db = fmt::format("twc_record_it_{:x}", std::mt19937_64(std::random_device{}())());
    const auto slash = endpoint.find('/', endpoint.find("://") + 3);
    auto client = wait_for(pool, clickhouse::connect_clickhouse(endpoint.substr(0, slash) + "/" + db));
    ASSERT_TRUE(client.ok()) << client.error().chain();
    ASSERT_TRUE(clickhouse::publish_clickhouse_client(*client));
    clickhouse::BatchLimits limits;
    limits.max_wait = 60'000ms;  // only the drain below sends
    start_alarm_record_writer(pool.io.get_executor(), limits);
    ASSERT_NE(ALARM_RECORD_WRITER(), nullptr);

    const auto handed = std::chrono::steady_clock::now();
    insert_alarm_record(record("00000000000000000000000a", at));
    insert_alarm_record(record("00000000000000000000000b", at + 1));
    EXPECT_LT(std::chrono::steady_clock::now() - handed, 50ms) << "the caller never waits for ClickHouse";
    EXPECT_EQ(ALARM_RECORD_WRITER()->writer().held(), 2u);
    EXPECT_EQ(log.count("Inserted alarm record"), 0u);

    EXPECT_EQ(wait_for(pool, drain_alarm_records(std::chrono::steady_clock::now() + 10s)), 0u);
    EXPECT_TRUE(log.wait_for("INFO tarnwick::record: Inserted alarm record\n", 2s, 2)) << log.text();
    auto stored = wait_for(pool, client->fetch_all<AlarmRecord>("SELECT * FROM alarm_records ORDER BY id"));
    ASSERT_TRUE(stored.ok()) << stored.error().chain();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->at(0).id, "00000000000000000000000a");
    EXPECT_EQ(stored->at(1).id, "00000000000000000000000b");
    EXPECT_EQ(stored->at(1).created_at, at + 1);
    EXPECT_EQ(stored->at(0).position, (std::vector<double>{121.5, 31.25, 3.0}));
    EXPECT_EQ(stored->at(0).macs, (std::vector<std::uint64_t>{1234567}));
}

// What the live channel carried since the last call: the new records' ids, in order.
std::vector<std::string> announced_ids(web_sse::Receiver& live) {
    std::vector<std::string> ids;
    for (auto take = live.try_take(); take.kind != web_sse::Receiver::Take::Kind::empty; take = live.try_take()) {
        if (take.kind != web_sse::Receiver::Take::Kind::message) continue;
        const auto at = take.text.find(R"("id":")");
        if (take.text.find(R"("type":"new_alarm_record")") != std::string::npos && at != std::string::npos)
            ids.push_back(take.text.substr(at + 6, 24));
    }
    return ids;
}

// The service's client on `uri` and its record writer, as start-up sets them up.
Result<clickhouse::Client> start_service_writer(test::Pool& pool, const std::string& uri) {
    auto client = wait_for(pool, clickhouse::connect_clickhouse(uri));
    if (!client) return std::move(client).error();
    if (!clickhouse::publish_clickhouse_client(*client)) return Error("the ClickHouse client was published before");
    start_alarm_record_writer(pool.io.get_executor());
    return client;
}

TEST(AlarmRecordInsert, AnnouncedOnceStoredAndAnActionCanWaitForTheStore) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::Pool pool;
    const std::string db = fmt::format("twc_record_held_{:x}", std::mt19937_64(std::random_device{}())());
    auto client = start_service_writer(pool, test::clickhouse_uri_with_database(endpoint, db));
    ASSERT_TRUE(client.ok()) << client.error().chain();
    auto live = web_sse::SSE_SENDER().subscribe(pool.io.get_executor());
    // An action waits on its HTTP connection's strand.
    const auto strand = asio::make_strand(pool.io);
    const auto wait_store = [&](const std::string& id, std::chrono::milliseconds limit) {
        std::promise<bool> done;
        asio::co_spawn(strand, wait_for_record_store(id, limit),
                       [&](std::exception_ptr, bool stored) { done.set_value(stored); });
        return done.get_future().get();
    };
    const auto stored = [&](const std::string& id) {
        auto c = wait_for(
            pool, client->fetch_one<test::CountRow>("SELECT count() FROM alarm_records WHERE id = '" + id + "'"));
        return c.ok() ? c->count : 0;
    };

    // The server takes the row, and answers two seconds later.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "late_ms=2000&late_count=1"));
    const std::string id = "00000000000000000000001a";
    insert_alarm_record(record(id, 1767225600000));
    EXPECT_FALSE(wait_store(id, 300ms)) << "still held: the server has not answered";
    EXPECT_TRUE(announced_ids(*live).empty()) << "not announced before the answer";
    EXPECT_TRUE(wait_store(id, 10s));
    EXPECT_EQ(announced_ids(*live), std::vector<std::string>{id}) << "announced by the time the wait ends";
    EXPECT_EQ(stored(id), 1u);
    EXPECT_TRUE(wait_store(id, 0ms)) << "a record no longer held needs no wait";
    EXPECT_TRUE(wait_store("00000000000000000000ffff", 0ms)) << "nor one the writer never held";
    EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
}

TEST(AlarmRecordInsert, RecordsStoredTogetherAreAnnouncedAtThePaceOfTheirReaders) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::Pool pool;
    const std::string db = fmt::format("twc_record_paced_{:x}", std::mt19937_64(std::random_device{}())());
    auto client = start_service_writer(pool, test::clickhouse_uri_with_database(endpoint, db));
    ASSERT_TRUE(client.ok()) << client.error().chain();

    // A reader that takes a message a millisecond: it keeps up with any alarm rate the service
    // sees, not with 300 messages sent in one go.
    auto live = web_sse::SSE_SENDER().subscribe(pool.io.get_executor());
    std::atomic<bool> reading{true};
    std::atomic<std::size_t> taken{0}, lost{0};
    std::thread reader([&] {
        while (reading) {
            auto take = live->try_take();
            if (take.kind == web_sse::Receiver::Take::Kind::message) ++taken;
            if (take.kind == web_sse::Receiver::Take::Kind::lagged) lost += take.skipped;
            std::this_thread::sleep_for(1ms);
        }
    });

    // The first record's INSERT is answered late: the 300 that come meanwhile are stored together.
    constexpr std::size_t BURST = 300;
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "late_ms=1000&late_count=1"));
    insert_alarm_record(record(fmt::format("{:024x}", 1), 1767225600000));
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 2; i <= BURST + 1; ++i) insert_alarm_record(record(fmt::format("{:024x}", i), 1767225600000));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (taken + lost < BURST + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    reading = false;
    reader.join();
    EXPECT_EQ(taken, BURST + 1);
    EXPECT_EQ(lost, 0u) << "a burst never overruns a reader that keeps up";
    EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
}

TEST(AlarmRecordInsert, StreamsThatStoppedReadingCostTheOthersOneWaitNotOnePerRecord) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::Pool pool;
    const std::string db = fmt::format("twc_record_dead_{:x}", std::mt19937_64(std::random_device{}())());
    auto client = start_service_writer(pool, test::clickhouse_uri_with_database(endpoint, db));
    ASSERT_TRUE(client.ok()) << client.error().chain();
    web_sse::Broadcast& channel = web_sse::SSE_SENDER();

    // A reader that keeps up, noting when each record reached it.
    auto live = channel.subscribe(pool.io.get_executor());
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> arrived;
    std::atomic<std::size_t> lost{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            auto take = live->try_take();
            if (take.kind == web_sse::Receiver::Take::Kind::lagged) lost += take.skipped;
            const auto at = take.text.find(R"("id":")");
            if (take.kind == web_sse::Receiver::Take::Kind::message && at != std::string::npos) {
                std::lock_guard lock(mutex);
                arrived.emplace(take.text.substr(at + 6, 24), std::chrono::steady_clock::now());
            }
            if (take.kind == web_sse::Receiver::Take::Kind::empty) std::this_thread::sleep_for(1ms);
        }
    });
    const auto arrival = [&](const std::string& id, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (auto it = arrived.find(id); it != arrived.end()) return std::optional(it->second);
            }
            if (std::chrono::steady_clock::now() > end) return std::optional<std::chrono::steady_clock::time_point>();
            std::this_thread::sleep_for(1ms);
        }
    };

    std::size_t next_id = 1;
    for (std::size_t dead_streams : {1, 3}) {
        SCOPED_TRACE(dead_streams);
        // Receivers that never take, far enough behind to be waited for.
        std::vector<std::unique_ptr<web_sse::Receiver>> dead;
        for (std::size_t i = 0; i < dead_streams; ++i) dead.push_back(channel.subscribe(pool.io.get_executor()));
        for (int i = 0; i < 100; ++i) channel.send("{}");

        // Lone records, one after another: the first may wait for the dead streams once.
        std::vector<std::chrono::milliseconds> delays;
        for (int i = 0; i < 10; ++i) {
            const std::string id = fmt::format("{:024x}", next_id++);
            const auto handed = std::chrono::steady_clock::now();
            insert_alarm_record(record(id, 1767225600000));
            auto at = arrival(id, 10s);
            ASSERT_TRUE(at) << id;
            delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*at - handed));
        }
        std::vector<std::chrono::milliseconds> later(delays.begin() + 1, delays.end());
        std::sort(later.begin(), later.end());
        EXPECT_LT(later[later.size() / 2], 100ms) << "median after the first; each waited 100 ms before";

        // A burst stored by one INSERT still reaches the reader whole.
        constexpr std::size_t BURST = 300;
        ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "late_ms=1000&late_count=1"));
        const std::size_t first = next_id;
        insert_alarm_record(record(fmt::format("{:024x}", next_id++), 1767225600000));
        std::this_thread::sleep_for(200ms);
        for (std::size_t i = 0; i < BURST; ++i)
            insert_alarm_record(record(fmt::format("{:024x}", next_id++), 1767225600000));
        for (std::size_t i = first; i < next_id; ++i) ASSERT_TRUE(arrival(fmt::format("{:024x}", i), 20s)) << i;
        EXPECT_EQ(lost, 0u) << "a burst never overruns a reader that keeps up";
        EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
    }
    reading = false;
    reader.join();
}

}  // namespace
}  // namespace tarnwick
