// The hand-over of alarm records to the service's writer, against the ClickHouse endpoint: before
// the writer is started a record is logged as not stored; after, it is stored without the caller
// waiting and logged once acknowledged.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "clickhouse/init.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "record/insert.hpp"
#include "support/backends.hpp"

namespace tarnwick {
namespace {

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

}  // namespace
}  // namespace tarnwick
