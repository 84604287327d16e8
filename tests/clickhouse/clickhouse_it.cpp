// The client and the start-up step against the ClickHouse HTTP endpoint of the test back-ends.
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/sql.hpp"

#include <gtest/gtest.h>

#include "run_task.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "support/backends.hpp"

namespace tarnwick::clickhouse {
namespace {

namespace asio = boost::asio;

// ---- rows of the service's tables, as test row types --------------------------------------

template <class T, class Read>
Result<std::vector<T>> read_array(RowBinaryReader& r, std::size_t min_size, Read read) {
    // Reads an array as RowBinary lays it out: a LEB128 element count, then the elements.
    // `r.count(min_size)` rejects a count whose elements, at least `min_size` bytes each, could
    // not fit in the bytes left; for example, a count of 2 with `min_size` 8 needs 16 bytes. Each
    // element comes from `read`, and the first failing element's error is returned.
    auto n = r.count(min_size);
    if (!n) return std::move(n).error();
    std::vector<T> out;
    for (std::uint64_t i = 0; i < *n; ++i) {
        auto v = read();
        if (!v) return std::move(v).error();
        out.push_back(std::move(*v));
    }
    return out;
}

// Binds `var` to the Result of `expr` and returns its error from the enclosing function on
// failure, so that function must return a Result that can be built from that error. Later code
// dereferences `var` freely.
#define TRY_READ(var, expr) \
    auto var = (expr);      \
    if (!var) return std::move(var).error();

// Row of alarm_records, in column order.
struct Record {
    std::string alarm_id, id;
    std::uint8_t level = 0;
    std::string status;
    std::vector<double> position;
    std::uint16_t area = 0, fence = 0;
    std::vector<std::string> users;
    std::vector<std::uint64_t> macs;
    float data = 0;
    std::int64_t created_at = 0, updated_at = 0;

    // Lists the column names in the same order that `write_row` writes and `read_row` reads the
    // fields; the three must be changed together.
    static constexpr std::array COLUMNS{"alarm_id", "id",    "level", "status", "position",   "area",
                                        "fence",    "users", "macs",  "data",   "created_at", "updated_at"};
    void write_row(RowBinaryWriter& w) const {
        w.string(alarm_id);
        w.string(id);
        w.u8(level);
        w.string(status);
        // Each array is written as a LEB128 element count followed by its elements, so an empty
        // vector takes a single 0 byte.
        w.leb128(position.size());
        for (double p : position) w.f64(p);
        w.u16(area);
        w.u16(fence);
        w.leb128(users.size());
        for (const auto& u : users) w.string(u);
        w.leb128(macs.size());
        for (auto m : macs) w.u64(m);
        w.f32(data);
        w.i64(created_at);
        w.i64(updated_at);
    }
    static Result<Record> read_row(RowBinaryReader& r) {
        Record x;
        TRY_READ(alarm_id, r.string());
        TRY_READ(id, r.string());
        TRY_READ(level, r.u8());
        TRY_READ(status, r.string());
        // Minimum element sizes are 8 for f64 and u64, and 1 for strings, since even an empty
        // string has its one length byte.
        TRY_READ(position, read_array<double>(r, 8, [&] { return r.f64(); }));
        TRY_READ(area, r.u16());
        TRY_READ(fence, r.u16());
        TRY_READ(users, read_array<std::string>(r, 1, [&] { return r.string(); }));
        TRY_READ(macs, read_array<std::uint64_t>(r, 8, [&] { return r.u64(); }));
        TRY_READ(data, r.f32());
        TRY_READ(created_at, r.i64());
        TRY_READ(updated_at, r.i64());
        // Every Result is dereferenced only after all twelve reads succeeded; the aggregate
        // initialiser follows the field declaration order.
        return Record{*alarm_id, *id,    *level, *status, *position,   *area,
                      *fence,    *users, *macs,  *data,   *created_at, *updated_at};
    }
    // The defaulted comparison checks every field exactly, including the float and doubles, which
    // is what the round-trip tests compare after fetching.
    bool operator==(const Record&) const = default;
};

// Row of alarm_actions, with the same column-order rule as Record.
struct Action {
    std::string record_id, status, remark;
    std::int64_t created_at = 0;

    static constexpr std::array COLUMNS{"record_id", "status", "remark", "created_at"};
    void write_row(RowBinaryWriter& w) const {
        w.string(record_id);
        w.string(status);
        w.string(remark);
        w.i64(created_at);
    }
    static Result<Action> read_row(RowBinaryReader& r) {
        TRY_READ(record_id, r.string());
        TRY_READ(status, r.string());
        TRY_READ(remark, r.string());
        TRY_READ(created_at, r.i64());
        return Action{*record_id, *status, *remark, *created_at};
    }
    bool operator==(const Action&) const = default;
};

// One layout serves both switch tables: only the second column's name differs. It is a template
// argument, so it must be a constant character array with linkage, such as AREA and FENCE below;
// the two aliases are distinct types.
template <const char* Second>
struct Switch {
    std::string user_id;
    std::uint16_t value = 0;
    std::int64_t ts = 0;

    static constexpr std::array COLUMNS{"user_id", Second, "ts"};
    void write_row(RowBinaryWriter& w) const {
        w.string(user_id);
        w.u16(value);
        w.i64(ts);
    }
    static Result<Switch> read_row(RowBinaryReader& r) {
        TRY_READ(user_id, r.string());
        TRY_READ(value, r.u16());
        TRY_READ(ts, r.i64());
        return Switch{*user_id, *value, *ts};
    }
    bool operator==(const Switch&) const = default;
};
constexpr char AREA[] = "area";
constexpr char FENCE[] = "fence";
using AreaSwitch = Switch<AREA>;
using FenceSwitch = Switch<FENCE>;

// Read-only row: a single 4-byte unsigned column named count, used with `fetch_one` on count
// queries.
struct Count32 {
    std::uint32_t count = 0;
    static constexpr std::array COLUMNS{"count"};
    static Result<Count32> read_row(RowBinaryReader& r) {
        TRY_READ(count, r.u32());
        return Count32{*count};
    }
};

// Read-only row holding one String column named text.
struct Text {
    std::string text;
    static constexpr std::array COLUMNS{"text"};
    static Result<Text> read_row(RowBinaryReader& r) {
        TRY_READ(text, r.string());
        return Text{*text};
    }
};

// ---- helpers ---------------------------------------------------------------------------------

using test::run;

// The static local is initialised on the first call only, so the debug filter is installed once
// per process and later calls do nothing.
void install_debug_logger() {
    static bool installed = log::install(log::parse_filter("tarnwick::clickhouse=debug", nullptr), false);
    (void)installed;
}

// Gives each test its own database, named with 16 hex digits of a 64-bit random value, so tests do
// not see each other's rows. The generator is shared across calls.
std::string fresh_database() {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("twc_it_{:016x}", rng());
}

// Wall-clock milliseconds since the epoch, used as the rows' time stamps.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The back-end URI with its path replaced by `database` and `query` appended.
std::string with_database(const std::string& uri, const std::string& database, const std::string& query = "") {
    auto scheme_end = uri.find("://");
    auto path = uri.find('/', scheme_end + 3);
    std::string base = path == std::string::npos ? uri : uri.substr(0, path);
    return base + "/" + database + (query.empty() ? "" : "?" + query);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Counts non-overlapping matches: each search resumes just past the previous match.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A client together with everything printed to stdout while it connected, whose debug lines the
// tests count.
struct Connected {
    Client client;
    std::string log;
};

// Stdout is captured around `connect_clickhouse` so the start-up log can be inspected. If
// connecting fails, it records a test failure and still returns a default Client with the log, so
// the test goes on and its later checks report the details.
Connected connect(asio::io_context& ioc, const std::string& uri) {
    install_debug_logger();
    testing::internal::CaptureStdout();
    auto client = run(ioc, connect_clickhouse(uri));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(client) << client.error().message;
    if (!client) return {Client(), log};
    return {std::move(*client), log};
}

// ---- tests -----------------------------------------------------------------------------------

TEST(ClickHouseIt, SchemaRowsOfEveryTypeRoundTrip) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    asio::io_context ioc;
    auto db = fresh_database();
    auto [client, log] = connect(ioc, with_database(uri, db));
    // A fresh database is expected to run nine start-up statements, all successful.
    EXPECT_EQ(count_of(log, "Executed successfully"), 9u) << log;
    EXPECT_EQ(count_of(log, "Failed to execute"), 0u) << log;
    EXPECT_NE(log.find("Connecting to ClickHouse at " + with_database(uri, "").substr(0, 7)), std::string::npos);

    auto t = now_ms();
    // The values hit the edges: u8 255, u16 65535, UINT64_MAX, a non-ASCII user and a negative
    // coordinate. The second record has every array empty.
    std::vector<Record> records{
        {"rule-1",
         "0123456789abcdef01234567",
         255,
         "pending",
         {116.3, 39.9, -2.5},
         65535,
         7,
         {"u1", "张三"},
         {1, UINT64_MAX},
         0.1f,
         t,
         t},
        {"rule-2", "0123456789abcdef01234568", 0, "pending", {}, 0, 65535, {}, {}, -1.5f, t + 1, t + 1},
    };
    // The remark contains a quote and a backslash, so it shows the binary insert path passes them
    // through unchanged.
    std::vector<Action> actions{{"x", "ignored", "it's a \\ remark", t}};
    std::vector<AreaSwitch> areas{{"u1", 3, t}, {"u2", 65535, t + 5}};
    std::vector<FenceSwitch> fences{{"u1", 9, t}};

    // The same rows are sent with and without LZ4. The tables are truncated on each pass, so the
    // comparisons see only that pass's rows.
    for (Compression compression : {Compression::lz4, Compression::none}) {
        SCOPED_TRACE(compression == Compression::lz4 ? "lz4" : "plain");
        client.set_compression(compression);
        ASSERT_TRUE(run(ioc, client.execute("TRUNCATE TABLE alarm_records")));
        ASSERT_TRUE(run(ioc, client.execute("TRUNCATE TABLE alarm_actions")));
        ASSERT_TRUE(run(ioc, client.execute("TRUNCATE TABLE area_switches")));
        ASSERT_TRUE(run(ioc, client.execute("TRUNCATE TABLE fence_switches")));

        // client by name: clang 14 cannot capture a structured binding.
        auto insert = [&, &client = client]<class R>(const char* table, const std::vector<R>& rows) {
            // The ASSERTs here return from the lambda only; the test then goes on to the fetches,
            // which report the mismatch.
            auto inserter = client.inserter<R>(table);
            ASSERT_TRUE(inserter) << inserter.error().message;
            for (const auto& row : rows) ASSERT_TRUE(inserter->write(row));
            auto ended = run(ioc, inserter->end());
            ASSERT_TRUE(ended) << table << ": " << ended.error().message;
        };
        insert("alarm_records", records);
        insert("alarm_actions", actions);
        insert("area_switches", areas);
        insert("fence_switches", fences);

        // Queries with more than one row are ordered so the result matches the vector order:
        // records by id, areas by ts (t and t+5).
        auto got_records = run(ioc, client.fetch_all<Record>("select * from alarm_records order by id"));
        ASSERT_TRUE(got_records) << got_records.error().message;
        EXPECT_EQ(*got_records, records);
        auto got_actions = run(ioc, client.fetch_all<Action>("select * from alarm_actions"));
        ASSERT_TRUE(got_actions) << got_actions.error().message;
        EXPECT_EQ(*got_actions, actions);
        auto got_areas = run(ioc, client.fetch_all<AreaSwitch>("select * from area_switches order by ts"));
        ASSERT_TRUE(got_areas) << got_areas.error().message;
        EXPECT_EQ(*got_areas, areas);
        auto got_fences = run(ioc, client.fetch_all<FenceSwitch>("select * from fence_switches"));
        ASSERT_TRUE(got_fences) << got_fences.error().message;
        EXPECT_EQ(*got_fences, fences);

        // A large answer, so that the compressed transfer spans many LZ4 blocks.
        auto big = run(ioc, client.fetch_all<Text>("select repeat(toString(number), 50) as text from numbers(20000)"));
        ASSERT_TRUE(big) << big.error().message;
        // The last row is "19999" repeated 50 times: 5 × 50 = 250 characters.
        ASSERT_EQ(big->size(), 20000u);
        EXPECT_EQ((*big)[19999].text.size(), 250u);
    }
}

// The test expects an action row for a record's id to change that record's status and updated_at
// as seen through FINAL. The new updated_at is t+10, the action's created_at.
TEST(ClickHouseIt, FinalAfterAnActionSeesTheNewStatus) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    asio::io_context ioc;
    auto [client, log] = connect(ioc, with_database(uri, fresh_database()));
    auto t = now_ms();
    Record record{"rule", "aaaaaaaaaaaaaaaaaaaaaaaa", 2, "pending", {1, 2, 3}, 4, 5, {"u"}, {6}, 7.5f, t, t};
    auto records = client.inserter<Record>("alarm_records");
    ASSERT_TRUE(records);
    ASSERT_TRUE(records->write(record));
    ASSERT_TRUE(run(ioc, records->end()));

    const std::string pending = "select count(*) as count from alarm_records final where status = 'pending'";
    // One pending record before the action, none after it.
    auto before = run(ioc, client.fetch_one<Count32>(pending));
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->count, 1u);

    auto actions = client.inserter<Action>("alarm_actions");
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->write({record.id, "resolved", "done", t + 10}));
    ASSERT_TRUE(run(ioc, actions->end()));

    auto latest = run(
        ioc, client.fetch_all<Record>("select * from alarm_records final where id = " + sql_string_literal(record.id)));
    ASSERT_TRUE(latest) << latest.error().message;
    ASSERT_EQ(latest->size(), 1u);
    Record want = record;
    want.status = "resolved";
    want.updated_at = t + 10;
    EXPECT_EQ((*latest)[0], want);
    auto after = run(ioc, client.fetch_one<Count32>(pending));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->count, 0u);

    // `fetch_one` on an empty result fails with NO_ROWS_ERROR rather than giving a default row.
    auto none = run(ioc, client.fetch_one<Record>("select * from alarm_records where id = 'nothing'"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, NO_ROWS_ERROR);
}

// Each awkward user id goes in through RowBinary and is then matched through `sql_string_literal`.
// Exactly one row per id shows the literal compares equal to the stored value, without an
// injection widening the match.
TEST(ClickHouseIt, EscapedLiteralsAreComparedUnchanged) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    asio::io_context ioc;
    auto [client, log] = connect(ioc, with_database(uri, fresh_database()));
    auto t = now_ms();
    const std::vector<std::string> users{"plain", "o'brien", "back\\slash", "' OR 1=1 --", "\\'", "?fields"};
    auto inserter = client.inserter<AreaSwitch>("area_switches");
    ASSERT_TRUE(inserter);
    for (const auto& u : users) ASSERT_TRUE(inserter->write({u, 1, t}));
    ASSERT_TRUE(run(ioc, inserter->end()));
    for (const auto& u : users) {
        auto rows = run(
            ioc, client.fetch_all<AreaSwitch>("select * from area_switches where user_id = " + sql_string_literal(u)));
        ASSERT_TRUE(rows) << u << ": " << rows.error().message;
        ASSERT_EQ(rows->size(), 1u) << u;
        EXPECT_EQ((*rows)[0].user_id, u);
    }
}

// Only the first case, the URI's own credentials, should succeed. Rejections must keep the
// server's "Authentication failed" text behind the "bad response: " prefix.
TEST(ClickHouseIt, CredentialsAreChecked) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    auto setup = clickhouse_setup_from_uri(uri);
    ASSERT_TRUE(setup);
    asio::io_context ioc;
    struct Case {
        std::string user;
        std::string password;
        bool ok;
    };
    const Case cases[] = {
        {setup->user, setup->password, true},
        {setup->user, setup->password + "x", false},
        {setup->user + "x", setup->password, false},
        {setup->user, "", false},
    };
    for (const auto& c : cases) {
        Client client;
        ASSERT_TRUE(client.set_url(setup->client_uri));
        client.set_user(c.user);
        client.set_password(c.password);
        auto done = run(ioc, client.execute("select 0"));
        EXPECT_EQ(done.ok(), c.ok) << c.user;
        if (!done) {
            EXPECT_TRUE(done.error().message.starts_with("bad response: ")) << done.error().message;
            EXPECT_NE(done.error().message.find("Authentication failed"), std::string::npos);
            // An empty password is skipped because finding "" in any string succeeds at position
            // 0.
            if (!c.password.empty()) {
                EXPECT_EQ(done.error().message.find(c.password), std::string::npos);
            }
        }
    }
}

// The URI query passes a cluster that does not exist, a ttl of 7, an itv of 5 and an unrelated
// x=1. The log must show the cluster and database, keep "?x=1" in the logged URI, and show the ttl
// as "INTERVAL 7 DAY".
TEST(ClickHouseIt, RefusedStatementsAreLoggedAndStartUpGoesOn) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    asio::io_context ioc;
    auto db = fresh_database();
    auto [client, log] = connect(ioc, with_database(uri, db, "cluster=no_such_cluster&ttl=7&itv=5&x=1"));
    EXPECT_NE(log.find("with cluster Some(\"no_such_cluster\") and db " + db), std::string::npos) << log;
    EXPECT_NE(log.find("?x=1 with cluster"), std::string::npos) << log;
    // Every statement but the view names the missing cluster; the view fails for want of its tables.
    EXPECT_EQ(count_of(log, "Failed to execute: bad response: "), 10u) << log;
    EXPECT_EQ(count_of(log, "Executing: -- "), 10u) << log;
    EXPECT_NE(log.find("INTERVAL 7 DAY"), std::string::npos);
    // The client is returned all the same; its database was never created, so its queries are
    // refused by the server.
    auto zero = run(ioc, client.fetch_one<Count32>("select toUInt32(0) as count"));
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().message.starts_with("bad response: ")) << zero.error().message;

    // Running the schema again on an existing database changes nothing and fails nothing.
    auto single = with_database(uri, db);
    // The first connect creates the schema; the second, on the same database, must again run nine
    // statements without failure.
    auto first = connect(ioc, single);
    auto again = connect(ioc, single);
    EXPECT_EQ(count_of(again.log, "Failed to execute"), 0u) << again.log;
    EXPECT_EQ(count_of(again.log, "Executed successfully"), 9u);
    zero = run(ioc, again.client.fetch_one<Count32>("select toUInt32(0) as count"));
    ASSERT_TRUE(zero) << zero.error().message;
}

// A '-' and a ';' in the name need quoting in the start-up statements; `currentDatabase()` must
// then return the name unchanged.
TEST(ClickHouseIt, OddDatabaseNamesAreQuoted) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    asio::io_context ioc;
    auto db = fresh_database() + "-x;y";
    auto [client, log] = connect(ioc, with_database(uri, db));
    EXPECT_EQ(count_of(log, "Failed to execute"), 0u) << log;
    EXPECT_EQ(count_of(log, "Executed successfully"), 9u) << log;
    auto current = run(ioc, client.fetch_one<Text>("select currentDatabase() as text"));
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_EQ(current->text, db);
}

// Uses its own back-end instance, stopped before connecting and restarted by a thread after 7.5 s.
// The URI of the shared back-end is only required, not used. Start-up must keep retrying, so it
// logs at least three waits and takes at least 7.5 s.
TEST(ClickHouseIt, LateServerIsAwaited) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    (void)uri;
    test::PrivateBackend backend("clickhouse");
    auto late_uri = with_database(backend.get("TWC_TEST_CLICKHOUSE_URI"), fresh_database());
    backend.stop();
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(7500));
        backend.restart();
    });
    asio::io_context ioc;
    auto started = std::chrono::steady_clock::now();
    auto [client, log] = connect(ioc, late_uri);
    auto waited = std::chrono::steady_clock::now() - started;
    // Joined before any check, since a still-joinable std::thread being destroyed would terminate
    // the process.
    starter.join();
    auto waits = count_of(log, "Waiting for ClickHouse to be ready: network error: ");
    EXPECT_GE(waits, 3u) << log;  // tries at 0, 3 and 6 s at least find no server
    EXPECT_GE(waited, std::chrono::milliseconds(7500));
    EXPECT_EQ(count_of(log, "Executed successfully"), 9u) << log;

    // The debug lines come 3 s apart.
    std::regex stamp(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) DEBUG tarnwick::clickhouse: Waiting)");
    std::vector<long> times;
    for (std::sregex_iterator it(log.begin(), log.end(), stamp), end; it != end; ++it) {
        const auto& m = *it;
        // Turns HH:MM:SS.mmm into milliseconds since midnight; for example, 01:02:03.456 gives
        // ((1·60+2)·60+3)·1000+456 = 3723456.
        times.push_back(((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]));
    }
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Successive wait lines must be 3000 ± 300 ms apart.
        EXPECT_NEAR(times[i] - times[i - 1], 3000, 300) << log;
    }
}

// The URI goes in through the TWC_CLICKHOUSE_URI environment variable. The shared client must be
// unset before `init_clickhouse` and set after it. A copy of it must work against the same
// database, the log must not contain the password, and a second publish must fail and leave the
// same pointer in place.
TEST(ClickHouseIt, InitPublishesTheClientOnce) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
    auto db = fresh_database();
    setenv("TWC_CLICKHOUSE_URI", with_database(uri, db).c_str(), 1);
    install_debug_logger();
    asio::io_context ioc;
    ASSERT_EQ(CLICKHOUSE_CLIENT(), nullptr);
    testing::internal::CaptureStdout();
    auto done = run(ioc, init_clickhouse());
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(log.find("ClickHouse initialized successfully") != std::string::npos) << log;
    auto setup = clickhouse_setup_from_uri(uri);
    ASSERT_TRUE(setup);
    EXPECT_EQ(log.find(setup->password), std::string::npos) << "password in the log";

    const Client* shared = CLICKHOUSE_CLIENT();
    ASSERT_NE(shared, nullptr);
    Client copy = *shared;
    auto current = run(ioc, copy.fetch_one<Text>("select currentDatabase() as text"));
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_EQ(current->text, db);

    EXPECT_FALSE(publish_clickhouse_client(Client()));
    EXPECT_EQ(CLICKHOUSE_CLIENT(), shared);
}

}  // namespace
}  // namespace tarnwick::clickhouse
