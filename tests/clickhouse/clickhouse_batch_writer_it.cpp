// The batching writer against the ClickHouse endpoint: how rows are cut into INSERTs and in what
// order they land, retries through an outage (stored once, also when the server took the first
// try), rows the server refuses, the bound on rows held, draining, and what a watched row hears of
// its fate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "clickhouse/batch_writer.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "support/backends.hpp"
#include "support/clickhouse_endpoint.hpp"
#include "switch/fence_switch.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using clickhouse::BatchLimits;
using clickhouse::BatchTexts;
using clickhouse::Client;
using Writer = clickhouse::RowWriter<FenceSwitch>;

constexpr BatchTexts TEXTS{"tarnwick::switch", "fence switch", "Failed to end fence switch insert",
                           "Inserted fence switch"};

Client connect(test::Pool& pool, const std::string& uri) {
    auto client = wait_for(pool, clickhouse::connect_clickhouse(uri));
    if (!client) throw std::runtime_error(client.error().chain());
    // Each INSERT stays one part, so the parts show how the rows were cut.
    auto stopped = wait_for(pool, client->execute("SYSTEM STOP MERGES fence_switches"));
    if (!stopped) throw std::runtime_error(stopped.error().chain());
    return std::move(*client);
}

// The parts of fence_switches in block order, their rows numbered from `base`.
std::vector<test::Part> parts(test::Pool& pool, const Client& client, std::int64_t base) {
    auto rows = wait_for(pool, client.fetch_all<test::PartRow>(
                                   "SELECT _part, min(ts), max(ts), count() FROM fence_switches GROUP BY _part"));
    if (!rows) throw std::runtime_error(rows.error().chain());
    return test::parts_in_block_order(*rows, base);
}

std::uint64_t stored_rows(test::Pool& pool, const Client& client) {
    auto c = wait_for(pool, client.fetch_one<test::CountRow>("SELECT count() FROM fence_switches"));
    return c ? c->count : 0;
}

bool wait_rows(test::Pool& pool, const Client& client, std::uint64_t n, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (stored_rows(pool, client) >= n) return true;
        std::this_thread::sleep_for(50ms);
    }
    return stored_rows(pool, client) >= n;
}

FenceSwitch row(std::int64_t base, std::int64_t i) {
    return FenceSwitch{fmt::format("user-{}", i % 7), static_cast<std::uint16_t>(i % 100), base + i};
}

std::uint64_t count_of(test::Pool& pool, const Client& client, const std::string& query) {
    auto c = wait_for(pool, client.fetch_one<test::CountRow>(query));
    if (!c) throw std::runtime_error(c.error().chain());
    return c->count;
}

// What each watched row heard, by row number.
class Heard {
public:
    clickhouse::RowCallback of(std::int64_t row) {
        return [this, row](clickhouse::RowEvent event) {
            std::lock_guard lock(mutex_);
            events_[row].push_back(event);
            changed_.notify_all();
        };
    }
    std::vector<clickhouse::RowEvent> of_row(std::int64_t row) {
        std::lock_guard lock(mutex_);
        return events_[row];
    }
    // Waits until the row's last event is `event`.
    bool wait(std::int64_t row, clickhouse::RowEvent event, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !events_[row].empty() && events_[row].back() == event; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int64_t, std::vector<clickhouse::RowEvent>> events_;
};

bool wait_held(clickhouse::BatchWriter& writer, std::size_t n, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (writer.held() != n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return writer.held() == n;
}

TEST(BatchWriter, RowsAreCutIntoInsertsByCountThenByTimeAndLandInOrder) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    struct Case {
        const char* name;
        std::int64_t rows;
        std::chrono::milliseconds max_wait;
        std::vector<std::uint64_t> inserts;  // rows per INSERT, in order
    };
    const Case cases[] = {
        {"a full batch goes at once, long before its wait is over", 10'000, 60'000ms, {10'000}},
        {"full batches first, the rest after the wait", 25'000, 1'000ms, {10'000, 10'000, 5'000}},
        {"a few rows after the wait", 3, 300ms, {3}},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Pool pool;
        Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, test::unique_name("twc_batch_it")));
        BatchLimits limits;
        limits.max_wait = c.max_wait;
        auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
        ASSERT_TRUE(writer.ok()) << writer.error().chain();

        const std::int64_t base = test::safe_ts_base(c.rows);
        const auto started = std::chrono::steady_clock::now();
        const std::size_t inserted_before = log.count("INFO tarnwick::switch: Inserted fence switch\n");
        for (std::int64_t i = 0; i < c.rows; ++i) (*writer)->add(row(base, i));
        ASSERT_TRUE(wait_rows(pool, client, c.rows, 30s));
        if (c.max_wait > 30s) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, c.max_wait);
        }
        EXPECT_EQ((*writer)->writer().held(), 0u);

        auto got = parts(pool, client, base);
        ASSERT_EQ(got.size(), c.inserts.size());
        std::int64_t next = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].rows, c.inserts[i]);
            EXPECT_EQ(got[i].first, next) << "each INSERT holds the rows handed over after the previous one";
            EXPECT_EQ(got[i].last, next + static_cast<std::int64_t>(c.inserts[i]) - 1);
            next = got[i].last + 1;
        }
        EXPECT_TRUE(log.wait_for("INFO tarnwick::switch: Inserted fence switch\n", 5s,
                                 inserted_before + static_cast<std::size_t>(c.rows)))
            << "one success line per stored row";
    }
}

TEST(BatchWriter, OutageIsRiddenOutAndTheBoundDropsTheOldestRows) {
    test::PrivateBackend endpoint("clickhouse");
    test::LogCapture log;
    test::Pool pool;
    Client client =
        connect(pool, test::clickhouse_uri_with_database(endpoint.get("TWC_TEST_CLICKHOUSE_URI"), "twc_batch_outage"));
    endpoint.stop();

    BatchLimits limits;
    limits.batch_rows = 1'000;  // only the wait sends: nothing is in flight while rows come
    limits.max_wait = 300ms;
    limits.max_rows = 100;
    limits.first_pause = 200ms;
    limits.max_pause = 800ms;
    auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(writer.ok()) << writer.error().chain();
    auto& w = (*writer)->writer();

    const std::int64_t base = test::safe_ts_base(280);
    for (std::int64_t i = 0; i < 250; ++i) (*writer)->add(row(base, i));
    EXPECT_EQ(w.held(), 100u) << "never more than the bound";
    ASSERT_TRUE(log.wait_for("ERROR tarnwick::switch: Failed to end fence switch insert: network error: ", 5s));
    EXPECT_NE(log.text().find("ERROR tarnwick::switch: Dropped 150 fence switch rows: more than 100 rows were "
                              "waiting to be stored\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find(" (batch of 100 rows; trying again in 200 ms)\n"), std::string::npos) << log.text();

    // More rows while the failed batch waits for its second try: still the bound, the oldest go.
    ASSERT_TRUE(log.wait_for(" (batch of 100 rows; trying again in 400 ms)\n", 5s)) << "the pause grows";
    for (std::int64_t i = 250; i < 280; ++i) (*writer)->add(row(base, i));
    EXPECT_EQ(w.held(), 100u);
    ASSERT_TRUE(log.wait_for("ERROR tarnwick::switch: Dropped 30 fence switch rows: ", 5s));
    ASSERT_TRUE(log.wait_for(" (batch of 70 rows; trying again in 800 ms)\n", 5s))
        << "the failed batch is tried again as it was, less its dropped rows";
    EXPECT_EQ(log.count("fence switch rows: more than"), 2u) << "one line per flush, not per row";

    endpoint.restart();
    ASSERT_TRUE(wait_rows(pool, client, 100, 60s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stored_rows(pool, client), 100u);
    auto got = parts(pool, client, base);
    // The restarted server may merge the two INSERTs (the retried batch, then the rows that came
    // during the outage); either way the rows are the newest 100, each once, in order.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().first, 180) << "the newest 100 rows are the ones kept";
    EXPECT_EQ(got.back().last, 279);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].first, got[i - 1].last + 1);
    EXPECT_EQ(w.held(), 0u);
}

TEST(BatchWriter, BatchSentAgainAfterATimeOutIsStoredOnce) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::LogCapture log;
    test::Pool pool;
    const std::string db = test::unique_name("twc_batch_once");
    const std::string uri = test::clickhouse_uri_with_database(endpoint, db);
    // A table as an earlier version made it, without a deduplication window: start-up sets one.
    {
        Client first = connect(pool, uri);
        auto reset = wait_for(pool, first.execute("ALTER TABLE fence_switches RESET SETTING "
                                                  "non_replicated_deduplication_window"));
        ASSERT_TRUE(reset.ok()) << reset.error().chain();
    }
    const std::string windowed =
        "SELECT count() FROM system.tables WHERE database = currentDatabase() AND name = "
        "'fence_switches' AND create_table_query LIKE '%non_replicated_deduplication_window = 1000%'";
    Client client = connect(pool, uri);
    EXPECT_EQ(count_of(pool, client, windowed), 1u);

    // The server stores the first try, then answers after the client has given up on it. While
    // the batch waits to be sent again, the bound drops its oldest rows: the second try is not the
    // first one's copy, yet it is the same batch.
    client.set_request_timeout(500ms);
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "late_ms=1500&late_count=1"));
    BatchLimits limits;
    limits.max_wait = 50ms;
    limits.max_rows = 30;
    limits.first_pause = 1000ms;
    auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(writer.ok()) << writer.error().chain();
    const std::int64_t base = test::safe_ts_base(35);
    for (std::int64_t i = 0; i < 30; ++i) (*writer)->add(row(base, i));
    ASSERT_TRUE(
        log.wait_for("Failed to end fence switch insert: network error: no answer within 500 ms (batch of 30 "
                     "rows; trying again in 1000 ms)\n",
                     10s));
    for (std::int64_t i = 30; i < 35; ++i) (*writer)->add(row(base, i));
    ASSERT_TRUE(wait_held((*writer)->writer(), 0, 10s));
    std::this_thread::sleep_for(1500ms);  // the late answer is out too
    EXPECT_EQ(stored_rows(pool, client), 35u) << "every row once: the first try's 30, then the 5 that came later";
    EXPECT_EQ(count_of(pool, client, fmt::format("SELECT count() FROM fence_switches WHERE ts < {}", base + 30)), 30u);
    EXPECT_TRUE(log.wait_for("Dropped 5 fence switch rows: more than 30 rows were waiting to be stored\n", 1s));
    EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
}

TEST(BatchWriter, RowsTheServerRefusesAreDroppedAndNeverHoldTheTable) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    struct Case {
        const char* name;
        int code;
        std::vector<std::int64_t> refused;  // the rows of user refuse-me, by index
        std::int64_t rows;
        std::uint64_t stored;  // of the rows, while the fault stands
        std::string line;
        bool split;  // whether the batch is logged as refused before it is halved
    };
    const Case cases[] = {
        {"rows that do not read: found by halving and dropped, the others stored", 33, {4, 17}, 30, 28,
         "ERROR tarnwick::switch: Dropped 2 fence switch rows the server refused: bad response: Code: 33. ", true},
        {"a lone row that does not read: dropped with one line", 33, {0}, 1, 0,
         "ERROR tarnwick::switch: Dropped 1 fence switch rows the server refused: bad response: Code: 33. ", false},
        {"a table the server does not have: the batch dropped whole", 60, {4, 17}, 30, 0,
         "ERROR tarnwick::switch: Dropped 30 fence switch rows the server refused: bad response: Code: 60. ", false},
        {"memory short: sent again as it was until it passes", 241, {4, 17}, 30, 0,
         "Failed to end fence switch insert: bad response: Code: 241. ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::Pool pool;
        const std::string db = test::unique_name("twc_batch_refused");
        Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, db));
        ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, fmt::format("refuse=refuse-me&refuse_code={}", c.code)));
        BatchLimits limits;
        limits.max_wait = 50ms;
        limits.first_pause = 100ms;
        auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
        ASSERT_TRUE(writer.ok()) << writer.error().chain();
        auto& w = (*writer)->writer();
        const std::int64_t base = test::safe_ts_base(40);
        for (std::int64_t i = 0; i < c.rows; ++i) {
            const bool refused = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
            (*writer)->add(refused ? FenceSwitch{"refuse-me", 1, base + i} : row(base, i));
        }
        ASSERT_TRUE(log.wait_for(c.line, 10s));
        const bool transient = clickhouse::insert_fault(c.code) == clickhouse::InsertFault::transient;
        if (transient) {
            EXPECT_EQ(w.held(), static_cast<std::size_t>(c.rows)) << "nothing dropped";
            ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
        }
        // Later rows of the table are stored: the refused batch holds nothing back.
        for (std::int64_t i = 30; i < 40; ++i) (*writer)->add(row(base, i));
        const std::uint64_t want = (transient ? static_cast<std::uint64_t>(c.rows) : c.stored) + 10;
        ASSERT_TRUE(wait_rows(pool, client, want, 20s));
        ASSERT_TRUE(wait_held(w, 0, 5s));
        EXPECT_EQ(stored_rows(pool, client), want);
        EXPECT_EQ(count_of(pool, client, "SELECT count() FROM fence_switches WHERE user_id = 'refuse-me'"),
                  transient ? c.refused.size() : 0u);
        EXPECT_EQ(log.count("rows the server refused"), transient ? 0u : 1u) << "one line for the batch";
        EXPECT_EQ(log.count(fmt::format("(batch of {} rows refused; storing it in parts to find the rows at fault)",
                                        c.rows)),
                  c.split ? 1u : 0u)
            << "the batch refused, before its halves";
        EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
    }
}

TEST(BatchWriter, WithoutAWaitALoneRowGoesAtOnceAndRowsThatComeMeanwhileGoTogether) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::Pool pool;
    const std::string db = test::unique_name("twc_batch_nowait");
    Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, db));
    BatchLimits limits;
    limits.max_wait = 0ms;
    auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(writer.ok()) << writer.error().chain();

    // The first INSERT is answered a second late: the rows that come meanwhile wait for the next.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "late_ms=1000&late_count=1"));
    const std::int64_t base = test::safe_ts_base(6);
    (*writer)->add(row(base, 0));
    ASSERT_TRUE(wait_rows(pool, client, 1, 10s)) << "sent at once: stored before its late answer";
    for (std::int64_t i = 1; i < 6; ++i) (*writer)->add(row(base, i));
    ASSERT_TRUE(wait_held((*writer)->writer(), 0, 10s));
    auto got = parts(pool, client, base);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rows, 1u);
    EXPECT_EQ(got[1].rows, 5u);
    EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
}

TEST(BatchWriter, WatchedRowsHearWhetherTheyWereStored) {
    using clickhouse::RowEvent;
    using Events = std::vector<RowEvent>;
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::LogCapture log;
    test::Pool pool;
    const std::string db = test::unique_name("twc_batch_watched");
    Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, db));
    BatchLimits limits;
    limits.max_wait = 0ms;
    limits.max_rows = 4;
    limits.first_pause = 1000ms;  // long enough for rows to come while a failed one waits
    auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(writer.ok()) << writer.error().chain();
    Heard heard;
    const std::int64_t base = test::safe_ts_base(10);
    const auto add = [&](std::int64_t i, bool refused = false) {
        (*writer)->add(refused ? FenceSwitch{"refuse-me", 1, base + i} : row(base, i), heard.of(i));
    };

    add(0);
    ASSERT_TRUE(heard.wait(0, RowEvent::stored, 10s));
    EXPECT_EQ(heard.of_row(0), Events{RowEvent::stored});

    // A failed INSERT: its row hears it once and stays; a row that comes while the writer is
    // failing hears it at once; both are stored once the server takes them.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "refuse=refuse-me&refuse_code=241"));
    add(1, true);
    ASSERT_TRUE(heard.wait(1, RowEvent::failed, 10s));
    add(2);
    EXPECT_EQ(heard.of_row(2), Events{RowEvent::failed}) << "told in add(), before it was sent";
    ASSERT_TRUE(log.wait_for("(batch of 1 rows; trying again in 2000 ms)\n", 10s)) << "tried again: " << log.text();
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
    ASSERT_TRUE(heard.wait(2, RowEvent::stored, 10s));
    EXPECT_EQ(heard.of_row(1), (Events{RowEvent::failed, RowEvent::stored})) << "failed once, though tried twice";
    EXPECT_EQ(heard.of_row(2), (Events{RowEvent::failed, RowEvent::stored}));

    // A row the server refuses for its content is dropped; the writer is not failing.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "refuse=refuse-me&refuse_code=33"));
    add(3, true);
    ASSERT_TRUE(heard.wait(3, RowEvent::dropped, 10s));
    EXPECT_EQ(heard.of_row(3), Events{RowEvent::dropped});
    add(4);
    ASSERT_TRUE(heard.wait(4, RowEvent::stored, 10s));
    EXPECT_EQ(heard.of_row(4), Events{RowEvent::stored});

    // The bound pushes out the oldest row waiting to be sent again.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "refuse=refuse-me&refuse_code=241"));
    add(5, true);
    ASSERT_TRUE(heard.wait(5, RowEvent::failed, 10s));
    for (std::int64_t i = 6; i < 10; ++i) add(i);
    EXPECT_EQ(heard.of_row(5), (Events{RowEvent::failed, RowEvent::dropped}));
    for (std::int64_t i = 6; i < 10; ++i) ASSERT_TRUE(heard.wait(i, RowEvent::stored, 10s)) << i;
    EXPECT_EQ(heard.of_row(9), (Events{RowEvent::failed, RowEvent::stored}));
    EXPECT_EQ(stored_rows(pool, client), 8u) << "all but the refused row and the one the bound pushed out";
    EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
}

TEST(BatchWriter, DrainSendsAtOnceAndReportsWhatIsLeft) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    test::LogCapture log;
    test::Pool pool;
    Client client = connect(pool, test::clickhouse_uri_with_database(uri, test::unique_name("twc_batch_drain")));
    BatchLimits limits;
    limits.max_wait = 60'000ms;
    auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(writer.ok());
    const std::int64_t base = test::safe_ts_base(42);
    for (std::int64_t i = 0; i < 42; ++i) (*writer)->add(row(base, i));

    auto started = std::chrono::steady_clock::now();
    auto left = wait_for(pool, (*writer)->writer().drain(started + 10s));
    EXPECT_EQ(left, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "no waiting for the batch to fill";
    EXPECT_EQ(stored_rows(pool, client), 42u);

    // A writer whose server is gone keeps its rows until the deadline and says how many.
    Client nowhere;
    ASSERT_TRUE(nowhere.set_url("http://127.0.0.1:1/").ok());
    auto lost = Writer::start(pool.io.get_executor(), nowhere, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(lost.ok());
    for (std::int64_t i = 0; i < 5; ++i) (*lost)->add(row(base, i));
    started = std::chrono::steady_clock::now();
    left = wait_for(pool, (*lost)->writer().drain(started + 1s));
    EXPECT_EQ(left, 5u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_NE(log.text().find("ERROR tarnwick::switch: 5 fence switch rows not stored before the end\n"),
              std::string::npos)
        << log.text();
    // Tried again every 200 ms while draining, and the line says so. The writer goes on trying after
    // the drain gave up: stopped first, so that the lines are counted while none is being written.
    lost->reset();
    std::this_thread::sleep_for(300ms);
    const std::string text = log.text();
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::size_t tries = count("Failed to end fence switch insert");
    EXPECT_GE(tries, 3u);
    EXPECT_LE(tries, 8u);
    EXPECT_EQ(count("(batch of 5 rows; trying again in 200 ms)\n"), tries);
}

TEST(BatchWriter, WhileACallerWaitsAFailedBatchIsTriedEverySecond) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::LogCapture log;
    test::Pool pool;
    const std::string db = test::unique_name("twc_batch_hurry");
    Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, db));
    BatchLimits limits;
    limits.max_wait = 0ms;
    limits.first_pause = 500ms;
    auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
    ASSERT_TRUE(writer.ok()) << writer.error().chain();
    auto& w = (*writer)->writer();
    const std::int64_t base = test::safe_ts_base(1);

    // A server that fails every INSERT for a while: the pause has grown to 4 s.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, "refuse=refuse-me&refuse_code=241"));
    (*writer)->add(FenceSwitch{"refuse-me", 1, base});
    ASSERT_TRUE(log.wait_for("(batch of 1 rows; trying again in 4000 ms)\n", 15s)) << log.text();

    // A caller starts waiting: the batch is tried again a second after its last failure, then every
    // second, not faster.
    const auto tries = [&] { return log.count("Failed to end fence switch insert"); };
    const std::size_t before = tries();
    const std::string second_pause = "(batch of 1 rows; trying again in 1000 ms)\n";
    const std::size_t seconds_before = log.count(second_pause);  // the pause grew through 1 s once
    w.hurry();
    ASSERT_TRUE(log.wait_for(second_pause, 3s, seconds_before + 1)) << log.text();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(tries() - before, 3u);
    EXPECT_LE(tries() - before, 5u);

    // The server answers again: stored within about a second, not after the grown pause.
    ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
    const auto answering = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_rows(pool, client, 1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - answering, 2s);
    w.unhurry();
}

// An INSERT the server takes but has not answered within `late_after`: the rows held hear `failed`
// then, rows that come until an INSERT is stored hear it at once, and each hears `stored` once the
// answer comes. One answered within the bound changes nothing.
TEST(BatchWriter, InsertUnansweredPastItsBoundIsToldAsAFailure) {
    using clickhouse::RowEvent;
    using Events = std::vector<RowEvent>;
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::LogCapture log;
    test::Pool pool;
    const std::string db = test::unique_name("twc_batch_late");
    Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, db));
    const std::string late_line =
        "No answer to the fence switch insert within 1000 ms (batch of 1 rows); still waiting for it\n";
    struct Case {
        const char* name;
        int answer_ms;  // the first INSERT is stored, then answered this late
        bool late;
    };
    const Case cases[] = {{"answered within the bound", 400, false}, {"answered after it", 2500, true}};
    const std::int64_t base = test::safe_ts_base(8);
    std::int64_t next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, fmt::format("late_ms={}&late_count=1", c.answer_ms)));
        BatchLimits limits;
        limits.max_wait = 0ms;
        limits.late_after = 1000ms;
        auto writer = Writer::start(pool.io.get_executor(), client, "fence_switches", TEXTS, limits);
        ASSERT_TRUE(writer.ok()) << writer.error().chain();
        const std::size_t lines = log.count(late_line);
        Heard heard;
        std::mutex mutex;
        std::map<std::int64_t, std::chrono::steady_clock::duration> failed_after;
        const auto start = std::chrono::steady_clock::now();
        const auto add = [&](std::int64_t i) {
            auto told = heard.of(i);
            (*writer)->add(row(base, next + i), [&, i, told](RowEvent event) {
                if (event == RowEvent::failed) {
                    std::lock_guard lock(mutex);
                    failed_after[i] = std::chrono::steady_clock::now() - start;
                }
                told(event);
            });
        };
        add(0);  // in flight, unanswered
        std::this_thread::sleep_for(200ms);
        add(1);  // waits behind it
        if (c.late) {
            ASSERT_TRUE(log.wait_for(late_line, 5s, lines + 1)) << log.text();
            add(2);  // comes after the bound passed
            std::lock_guard lock(mutex);
            EXPECT_TRUE(failed_after.count(2)) << "told in add(), before it was sent";
        } else {
            add(2);
        }
        for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(heard.wait(i, RowEvent::stored, 10s)) << i;
        for (std::int64_t i = 0; i < 3; ++i) {
            EXPECT_EQ(heard.of_row(i), c.late ? (Events{RowEvent::failed, RowEvent::stored}) : Events{RowEvent::stored})
                << i;
        }
        if (c.late) {
            std::lock_guard lock(mutex);
            EXPECT_GE(failed_after[0], 1000ms);
            EXPECT_LT(failed_after[0], 1000ms + 700ms) << "told at the bound, not at the answer";
            EXPECT_LT(failed_after[1] - failed_after[0], 50ms) << "the row behind it is told with it";
        }
        EXPECT_EQ(log.count(late_line), lines + (c.late ? 1 : 0));

        // Once an INSERT is stored the writer no longer counts as failing.
        add(3);
        ASSERT_TRUE(heard.wait(3, RowEvent::stored, 10s));
        EXPECT_EQ(heard.of_row(3), Events{RowEvent::stored});
        next += 4;
    }
    EXPECT_EQ(stored_rows(pool, client), 8u) << "every row stored once";
}

TEST(BatchWriter, WatchedRowsHearOfAFailureInTheOrderTheyCame) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    test::LogCapture log;
    test::Pool pool;
    const std::string db = test::unique_name("twc_batch_order");
    Client client = connect(pool, test::clickhouse_uri_with_database(endpoint, db));
    Client nowhere;
    ASSERT_TRUE(nowhere.set_url("http://127.0.0.1:1/").ok());
    struct Case {
        const char* name;
        const Client* server;
        const char* faults;  // of `endpoint`, while the rows come
        std::chrono::milliseconds max_wait;
        bool drain;  // the failure is the drain's deadline, not an INSERT's
    };
    const Case cases[] = {
        {"a failed INSERT of them all", &nowhere, "", 300ms, false},
        {"the drain's deadline, the first row in flight and the server silent", &client, "late_ms=3000&late_count=1",
         0ms, true},
    };
    const std::int64_t base = test::safe_ts_base(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::set_endpoint_faults(endpoint, db, c.faults));
        BatchLimits limits;
        limits.max_wait = c.max_wait;
        auto writer = Writer::start(pool.io.get_executor(), *c.server, "fence_switches", TEXTS, limits);
        ASSERT_TRUE(writer.ok()) << writer.error().chain();
        std::mutex mutex;
        std::vector<std::int64_t> failed;
        for (std::int64_t i = 0; i < 6; ++i) {
            (*writer)->add(row(base, i), [&, i](clickhouse::RowEvent event) {
                std::lock_guard lock(mutex);
                if (event == clickhouse::RowEvent::failed) failed.push_back(i);
            });
            if (i == 0 && c.drain) std::this_thread::sleep_for(100ms);  // in flight alone
        }
        if (c.drain) {
            EXPECT_EQ(wait_for(pool, (*writer)->writer().drain(std::chrono::steady_clock::now() + 500ms)), 6u);
        }
        const auto all_told = [&] {
            std::lock_guard lock(mutex);
            return failed.size() == 6;
        };
        for (int i = 0; i < 200 && !all_told(); ++i) std::this_thread::sleep_for(20ms);
        std::lock_guard lock(mutex);
        EXPECT_EQ(failed, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    }
    EXPECT_TRUE(test::set_endpoint_faults(endpoint, db, ""));
}

}  // namespace
}  // namespace tarnwick
