// The alarm record INSERTs, the writer's and POST /records', in both forms of the schema against the
// ClickHouse endpoint: in the cluster form they are sent with distributed_foreground_insert, so their
// acknowledgement means the shards hold the record; in the single-node form with nothing more. The
// endpoint has no cluster, so the cluster form is the service's client started with a `cluster`
// key (its schema statements fail) on tables the single-node form made; a column whose default is
// the setting shows what each INSERT was sent with.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "clickhouse/init.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "record/create.hpp"
#include "record/insert.hpp"
#include "support/api_server.hpp"
#include "support/backends.hpp"
#include "support/clickhouse_endpoint.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stored record's id and the distributed_foreground_insert its INSERT was sent with.
struct SentWith {
    std::string id;
    bool foreground = false;
    static constexpr std::array<std::string_view, 2> COLUMNS{"id", "foreground"};
    static Result<SentWith> read_row(RowBinaryReader& r) {
        auto id = r.string();
        if (!id) return std::move(id).error();
        auto foreground = r.u8();
        if (!foreground) return std::move(foreground).error();
        return SentWith{std::move(*id), *foreground != 0};
    }
};

struct Form {
    const char* name;
    const char* uri_query;  // appended to the database's URI
    bool foreground;
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

class AlarmRecordInsertForms : public ::testing::TestWithParam<Form> {};

TEST_P(AlarmRecordInsertForms, SentWithForegroundInsertInTheClusterFormOnly) {
    std::string endpoint;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", endpoint);
    const Form& form = GetParam();
    test::Pool pool;
    const std::string uri = test::fresh_clickhouse_database(endpoint, "foreground");
    auto client = wait_for(pool, clickhouse::connect_clickhouse(uri + form.uri_query));
    ASSERT_TRUE(client.ok()) << client.error().chain();
    for (const char* table : {"alarm_records", "alarm_actions"}) {
        auto probe = wait_for(pool, client->execute(fmt::format("ALTER TABLE {} ADD COLUMN foreground UInt8 "
                                                                "DEFAULT getSetting('distributed_foreground_insert')",
                                                                table)));
        ASSERT_TRUE(probe.ok()) << probe.error().chain();
    }
    ASSERT_TRUE(clickhouse::publish_clickhouse_client(*client));
    start_alarm_record_writer(pool.io.get_executor());
    ASSERT_NE(ALARM_RECORD_WRITER(), nullptr);

    const auto sent_with = [&](const std::string& id) {
        auto rows = wait_for(
            pool, client->fetch_all<SentWith>("SELECT id, foreground FROM alarm_records WHERE id = '" + id + "'"));
        EXPECT_TRUE(rows.ok()) << rows.error().chain();
        return rows.ok() ? *rows : std::vector<SentWith>{};
    };

    // The writer's INSERT: the record is there the moment the writer has let it go.
    const std::int64_t now = test::now_millis();
    const AlarmRecord raised{
        "sos", "00000000000000000000f00d", 2, "pending", {120.5, 30.25, 1.5}, 1, 1, {"u1"}, {20231}, 0.0f, now, now};
    insert_alarm_record(raised);
    std::promise<bool> stored;
    asio::co_spawn(asio::make_strand(pool.io), wait_for_record_store(raised.id, 10s),
                   [&](std::exception_ptr, bool done) { stored.set_value(done); });
    ASSERT_TRUE(stored.get_future().get());
    auto rows = sent_with(raised.id);
    ASSERT_EQ(rows.size(), 1u) << "readable at once after the acknowledgement";
    EXPECT_EQ(rows[0].foreground, form.foreground) << "the writer's INSERT";

    // POST /records: one awaited INSERT, then the answer.
    http::Request post;
    post.method = "POST";
    post.target = post.path = "/records";
    post.headers = {{"Content-Type", "application/json"}};
    post.body =
        R"({"alarm_id":"sos","level":2,"position":[120.5,30.25,1.5],"area":1,"fence":1,"users":["u1"],"macs":[20231],"data":0})";
    auto answer = wait_for(pool, create_record(*client, post));
    ASSERT_EQ(answer.status, 201u) << answer.body;
    const auto at = answer.body.find(R"("id":")");
    ASSERT_NE(at, std::string::npos) << answer.body;
    rows = sent_with(answer.body.substr(at + 6, 24));
    ASSERT_EQ(rows.size(), 1u) << answer.body;
    EXPECT_EQ(rows[0].foreground, form.foreground) << "the INSERT of POST /records";

    // POST /records/:record_id: its INSERT also writes the record's new version, through the view.
    http::Request act;
    act.method = "POST";
    act.target = act.path = "/records/" + raised.id;
    act.params = {{"record_id", raised.id}};
    act.headers = {{"Content-Type", "application/json"}};
    act.body = R"({"status":"resolved","remark":"on my way"})";
    answer = wait_for(pool, create_record_action(*client, act));
    ASSERT_EQ(answer.status, 204u) << answer.body;
    const std::string of_action =
        "SELECT record_id, foreground FROM alarm_actions WHERE record_id = '" + raised.id + "'";
    auto actions = wait_for(pool, client->fetch_all<SentWith>(of_action));
    ASSERT_TRUE(actions.ok()) << actions.error().chain();
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ(actions->at(0).foreground, form.foreground) << "the INSERT of POST /records/:record_id";
}

INSTANTIATE_TEST_SUITE_P(Forms, AlarmRecordInsertForms,
                         ::testing::Values(Form{"single_node", "", false}, Form{"cluster", "?cluster=c1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
