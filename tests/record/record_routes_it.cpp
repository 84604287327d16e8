// The record routes served in-process against the ClickHouse endpoint: paging, query refusals,
// filters (hostile texts included), record and action creation with their failures, statistics,
// and the live messages a connected /web-sse client receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "api_server.hpp"
#include "json/json.hpp"
#include "json/value.hpp"
#include "list_query/paged_list.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "record/alarm_action.hpp"
#include "record/alarm_record.hpp"
#include "redis/pool.hpp"
#include "support/backends.hpp"
#include "url/form_urlencoded.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {
namespace {

using test::ApiServer;
using test::HttpReply;

std::string query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return url::serialize_form_urlencoded(pairs);
}

std::string path_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

template <class T>
T parse(const HttpReply& reply) {
    auto got = json::from_json<T>(reply.body);
    EXPECT_TRUE(got.ok()) << reply.body;
    return got.ok() ? std::move(*got) : T{};
}

std::vector<std::string> ids_of(const PagedList<AlarmRecord>& page) {
    std::vector<std::string> out;
    for (const auto& r : page.items) out.push_back(r.id);
    return out;
}

std::set<std::string> id_set(const PagedList<AlarmRecord>& page) {
    auto ids = ids_of(page);
    return {ids.begin(), ids.end()};
}

AlarmRecord record(std::string id, std::int64_t created_at) {
    return AlarmRecord{"rule", std::move(id), 1,   "pending", {1.5, 2.5, 0}, 1,
                       1,      {"u1"},        {7}, 0.5f,      created_at,    created_at};
}

const std::string NO_REDIS = "redis://127.0.0.1:1";

class RecordRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse_uri_);
        // The record routes never reach Redis; the rule routes have their own tests.
        api_ = std::make_unique<ApiServer>(test::fresh_clickhouse_database(clickhouse_uri_, "records"), NO_REDIS,
                                           "unused");
        now_ = test::now_millis();
    }

    std::string clickhouse_uri_;
    std::unique_ptr<ApiServer> api_;
    std::int64_t now_ = 0;
};

TEST_F(RecordRoutes, PagesOverEmptyAndTwentyFiveRecords) {
    auto empty = api_->get("/records?page=1&limit=10");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.header("content-type"), "application/json");
    EXPECT_EQ(empty.body,
              R"({"items":[],"pagination":{"total_count":0,"total_pages":0,"current_page":1,"items_per_page":10}})");

    std::vector<AlarmRecord> rows;
    for (int i = 0; i < 25; ++i) rows.push_back(record(fmt::format("r{:02}", i), now_ - 100'000 + i));
    api_->insert(rows);

    struct Case {
        std::string target;
        std::vector<std::string> ids;
        Pagination pagination;
    };
    const std::vector<Case> cases = {
        {"/records?page=1&limit=10",
         {"r24", "r23", "r22", "r21", "r20", "r19", "r18", "r17", "r16", "r15"},
         {25, 3, 1, 10}},
        {"/records?page=3&limit=10", {"r04", "r03", "r02", "r01", "r00"}, {25, 3, 3, 10}},
        {"/records?page=4&limit=10", {}, {25, 3, 4, 10}},
        {"/records?page=1&limit=3&order=asc", {"r00", "r01", "r02"}, {25, 9, 1, 3}},
        {"/records?limit=3&order=+DESC+&page=%2B9", {"r00"}, {25, 9, 9, 3}},
        {"/records?page=4294967295&limit=4294967295", {}, {25, 1, 4294967295u, 4294967295u}},
    };
    for (const auto& c : cases) {
        auto reply = api_->get(c.target);
        ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.body;
        auto page = parse<PagedList<AlarmRecord>>(reply);
        EXPECT_EQ(ids_of(page), c.ids) << c.target;
        EXPECT_EQ(json::to_json(page.pagination), json::to_json(c.pagination)) << c.target;
    }
}

TEST_F(RecordRoutes, QueryRefusals) {
    struct Case {
        std::string target;
        std::string body;
    };
    const std::string prefix = "Failed to deserialize query string: ";
    const std::vector<Case> cases = {
        {"/records?limit=10", prefix + "missing field `page`"},
        {"/records", prefix + "missing field `page`"},
        {"/records?page=1", prefix + "missing field `limit`"},
        {"/records?Page=1&limit=1", prefix + "missing field `page`"},
        {"/records?page=1&page=1&limit=1", prefix + "duplicate field `page`"},
        {"/records?page=1&limit=1&order=asc&order=asc", prefix + "duplicate field `order`"},
        {"/records?page=-1&limit=1", prefix + "invalid digit found in string"},
        {"/records?page=1.5&limit=1", prefix + "invalid digit found in string"},
        {"/records?page=&limit=1", prefix + "cannot parse integer from empty string"},
        {"/records?page=+2&limit=1", prefix + "invalid digit found in string"},
        {"/records?page=1&limit=4294967296", prefix + "number too large to fit in target type"},
        {"/records?page=0&limit=10", "invalid query: `page` must be at least 1"},
        {"/records?page=1&limit=0", "invalid query: `limit` must be at least 1"},
        {"/records?page=1&limit=1&levels=1,x", "invalid query: `levels` element `x` is not a number from 0 to 255"},
        {"/records?page=1&limit=1&fences=70000",
         "invalid query: `fences` element `70000` is not a number from 0 to 65535"},
        {"/records?page=1&limit=1&areas=", "invalid query: `areas` element `` is not a number from 0 to 65535"},
        {"/records?page=1&limit=1&order=up", "invalid query: `order` must be asc or desc, not `up`"},
        {"/count?start=abc", prefix + "invalid digit found in string"},
        {"/count?start=1&start=2", prefix + "duplicate field `start`"},
        {"/count?end=-9223372036854775809", prefix + "number too small to fit in target type"},
        {"/count?fields=level,xyz",
         "invalid query: `fields` element `xyz` is not one of all, status, level, alarm_id, area, fence"},
    };
    for (const auto& c : cases) {
        auto reply = api_->get(c.target);
        EXPECT_EQ(reply.status, 400) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.target;
    }
}

TEST_F(RecordRoutes, FiltersMatchExactValuesOnly) {
    const std::string big(7000, 'x');  // request lines are capped at 8 KB
    const std::vector<std::string> hostile = {"' OR 1=1 --", "\\", "\\'", "\"quoted\"", "a\tb", " padded ", big};
    std::vector<AlarmRecord> rows;
    auto add = [&](std::string id, std::string alarm_id, std::uint8_t level, std::string status, std::uint16_t fence,
                   std::uint16_t area) {
        AlarmRecord r = record(std::move(id), now_ - 1000 + static_cast<std::int64_t>(rows.size()));
        r.alarm_id = std::move(alarm_id);
        r.level = level;
        r.status = std::move(status);
        r.fence = fence;
        r.area = area;
        rows.push_back(std::move(r));
    };
    add("plain", "a", 1, "pending", 10, 100);
    add("other", "b", 2, "resolved", 20, 200);
    add("empty", "", 3, "", 65535, 0);
    for (std::size_t i = 0; i < hostile.size(); ++i) add(fmt::format("h{}", i), hostile[i], 4, hostile[i], 30, 300);
    api_->insert(rows);

    struct Case {
        std::vector<std::pair<std::string, std::string>> filters;
        std::set<std::string> want;
    };
    std::vector<Case> cases = {
        {{}, {"plain", "other", "empty", "h0", "h1", "h2", "h3", "h4", "h5", "h6"}},
        {{{"alarm_ids", ""}}, {"empty"}},
        {{{"alarm_ids", "a,b"}}, {"plain", "other"}},
        {{{"alarm_ids", "a, b"}}, {"plain"}},
        {{{"statuses", "pending"}}, {"plain"}},
        {{{"statuses", ",resolved"}}, {"other", "empty"}},
        {{{"levels", " 1 , 3"}}, {"plain", "empty"}},
        {{{"fences", "20,65535"}}, {"other", "empty"}},
        {{{"areas", "0"}}, {"empty"}},
        // A plus sign, escaped as %2B on the way, as in the query's page and limit.
        {{{"levels", "+1, +3"}, {"areas", " +0"}}, {"empty"}},
        {{{"fences", "+20,+10"}}, {"plain", "other"}},
        {{{"levels", "1,2"}, {"alarm_ids", "b"}, {"statuses", "resolved"}, {"fences", "20"}, {"areas", "200"}},
         {"other"}},
        {{{"levels", "1"}, {"alarm_ids", "b"}}, {}},
        {{{"levels", "4"}, {"unknown", "x"}, {"unknown", "y"}}, {"h0", "h1", "h2", "h3", "h4", "h5", "h6"}},
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        if (hostile[i].find(',') != std::string::npos) continue;
        cases.push_back({{{"alarm_ids", hostile[i]}}, {fmt::format("h{}", i)}});
        cases.push_back({{{"statuses", hostile[i]}}, {fmt::format("h{}", i)}});
    }
    for (const auto& c : cases) {
        auto pairs = c.filters;
        pairs.insert(pairs.begin(), {{"page", "1"}, {"limit", "50"}});
        auto target = "/records?" + query(pairs);
        auto reply = api_->get(target);
        ASSERT_EQ(reply.status, 200) << target.substr(0, 200) << ": " << reply.body.substr(0, 500);
        auto page = parse<PagedList<AlarmRecord>>(reply);
        EXPECT_EQ(id_set(page), c.want) << target.substr(0, 200);
        EXPECT_EQ(page.pagination.total_count, c.want.size()) << target.substr(0, 200);
    }
}

TEST_F(RecordRoutes, CreatedRecordIsStoredListedCountedAndActedOn) {
    const std::string body =
        R"({"alarm_id":"sos","level":3,"position":[120.5,30.25,2],"area":4,"fence":9,"users":["u1","u2"],)"
        R"("macs":[18446744073709551615],"data":0.1,"ignored":true})";
    auto created = api_->post("/records", body);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("content-type"), "application/json");
    auto rec = parse<AlarmRecord>(created);
    EXPECT_EQ(rec.status, "pending");
    EXPECT_EQ(rec.id.size(), 24u);
    EXPECT_TRUE(std::all_of(rec.id.begin(), rec.id.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(rec.created_at, rec.updated_at);
    EXPECT_NEAR(static_cast<double>(rec.created_at), static_cast<double>(test::now_millis()), 60'000);
    EXPECT_EQ(created.body, json::to_json(AlarmRecord{"sos",
                                                      rec.id,
                                                      3,
                                                      "pending",
                                                      {120.5, 30.25, 2},
                                                      4,
                                                      9,
                                                      {"u1", "u2"},
                                                      {18446744073709551615u},
                                                      0.1f,
                                                      rec.created_at,
                                                      rec.created_at}));
    auto second = parse<AlarmRecord>(api_->post("/records", body));
    EXPECT_NE(second.id, rec.id);

    EXPECT_EQ(api_->get("/count/pending").body, R"({"count":2})");
    EXPECT_EQ(api_->get("/records/" + rec.id).body, "[]");

    // Two actions, the later one wins; the record leaves the pending list and count.
    auto first_action = api_->post("/records/" + rec.id, R"({"status":"ignored","remark":"first"})");
    ASSERT_EQ(first_action.status, 204) << first_action.body;
    EXPECT_TRUE(first_action.body.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(api_->post("/records/" + rec.id, R"({"status":"resolved","remark":"done"})").status, 204);

    auto actions = parse<std::vector<AlarmAction>>(api_->get("/records/" + rec.id));
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].status, "resolved");
    EXPECT_EQ(actions[0].remark, "done");
    EXPECT_EQ(actions[1].remark, "first");
    EXPECT_GT(actions[0].created_at, actions[1].created_at);

    auto pending = parse<PagedList<AlarmRecord>>(api_->get("/records?page=1&limit=10&statuses=pending"));
    EXPECT_EQ(ids_of(pending), std::vector<std::string>{second.id});
    auto resolved = parse<PagedList<AlarmRecord>>(api_->get("/records?page=1&limit=10&statuses=resolved"));
    ASSERT_EQ(resolved.items.size(), 1u);
    EXPECT_EQ(resolved.items[0].id, rec.id);
    EXPECT_EQ(resolved.items[0].updated_at, actions[0].created_at);
    auto all = parse<PagedList<AlarmRecord>>(api_->get("/records?page=1&limit=10"));
    EXPECT_EQ(all.pagination.total_count, 2u) << "earlier versions are neither listed nor counted";
    EXPECT_EQ(api_->get("/count/pending").body, R"({"count":1})");
}

TEST_F(RecordRoutes, ActionRecordIdsAreExactTexts) {
    const std::vector<std::string> ids = {"' OR 1=1 --", "x' OR 'a'='a",        "\\", "with blank", "\"q\"",
                                          "a\tb",        std::string(7000, 'y')};
    for (const auto& id : ids)
        ASSERT_EQ(api_->post("/records/" + path_segment(id), R"({"status":"resolved","remark":"seen"})").status, 204);
    for (const auto& id : ids) {
        auto reply = api_->get("/records/" + path_segment(id));
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto actions = parse<std::vector<AlarmAction>>(reply);
        ASSERT_EQ(actions.size(), 1u) << id.substr(0, 40);
        EXPECT_EQ(actions[0].record_id, id);
    }
    EXPECT_EQ(api_->get("/records/unknown").body, "[]");
    auto bad = api_->get("/records/%FF");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `record_id`");
}

TEST_F(RecordRoutes, BodyRefusals) {
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string starts_with;
    };
    const std::string full =
        R"({"alarm_id":"a","level":1,"position":[],"area":1,"fence":1,"users":[],"macs":[],"data":1})";
    const std::vector<Case> cases = {
        {"/records", {}, full, 415, "Expected request with `Content-Type: application/json`"},
        {"/records",
         {{"Content-Type", "application/json"}},
         R"({"alarm_id":"a","level":1,"position":[],"area":1,"fence":1,"users":[],"macs":[]})",
         422,
         "Failed to deserialize the JSON body into the target type: "},
        {"/records",
         {{"Content-Type", "application/json"}},
         R"({"alarm_id":"a","level":256,"position":[],"area":1,"fence":1,"users":[],"macs":[],"data":1})",
         422,
         "Failed to deserialize the JSON body into the target type: level"},
        {"/records",
         {{"Content-Type", "application/json"}},
         "not json",
         400,
         "Failed to parse the request body as JSON: "},
        {"/records/r1",
         {{"Content-Type", "application/json"}},
         R"({"status":"resolved"})",
         422,
         "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : cases) {
        auto reply = test::http_request(api_->port(), "POST", c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body.substr(0, c.starts_with.size()), c.starts_with) << reply.body;
    }
    EXPECT_NE(test::http_request(api_->port(), "POST", "/records", {{"Content-Type", "application/json"}},
                                 R"({"alarm_id":"a","level":1,"position":[],"area":1,"fence":1,"users":[],"macs":[]})")
                  .body.find("data"),
              std::string::npos);
    EXPECT_EQ(api_->get("/count/pending").body, R"({"count":0})") << "no refused body was stored";
}

// Each failure is logged as an error of the record routes, with its step and the client's error;
// none is announced.
TEST_F(RecordRoutes, StorageFailuresAnswer500AreLoggedAndAnnounceNothing) {
    test::LogCapture log;
    // A database whose tables are gone: the server refuses the insert when it is ended.
    ApiServer broken(test::fresh_clickhouse_database(clickhouse_uri_, "records_broken"), NO_REDIS, "unused");
    broken.execute("DROP TABLE mv_alarm_update");
    broken.execute("DROP TABLE alarm_actions");
    broken.execute("DROP TABLE alarm_records");

    // A server that is not there at all.
    ApiServer unreachable("http://127.0.0.1:1/absent", NO_REDIS, "unused");

    boost::asio::io_context ioc;
    auto listener = web_sse::SSE_SENDER().subscribe(ioc.get_executor());
    struct Case {
        const ApiServer* api;
        std::string target, body, starts_with;
        std::string logged;  // the error line, up to the client's error
    };
    const std::string record_body =
        R"({"alarm_id":"a","level":1,"position":[],"area":1,"fence":1,"users":[],"macs":[],"data":1})";
    const std::string action_body = R"({"status":"resolved","remark":""})";
    const std::string line = "ERROR tarnwick::record: ";
    const std::vector<Case> cases = {
        {&broken, "/records", record_body, "failed to end clickhouse insert: bad response: ",
         line + "Failed to create alarm record: failed to end clickhouse insert: bad response: "},
        {&broken, "/records/r1", action_body,
         "failed to end clickhouse insert: bad response: ", line + "Failed to end alarm action insert: bad response: "},
        {&unreachable, "/records", record_body, "failed to end clickhouse insert: network error: ",
         line + "Failed to create alarm record: failed to end clickhouse insert: network error: "},
        {&unreachable, "/records/r1", action_body, "failed to end clickhouse insert: network error: ",
         line + "Failed to end alarm action insert: network error: "},
    };
    for (const auto& c : cases) {
        const std::size_t logged_before = log.count(c.logged);
        auto reply = c.api->post(c.target, c.body);
        EXPECT_EQ(reply.status, 500) << c.target;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body.substr(0, c.starts_with.size()), c.starts_with) << reply.body;
        // Written before the answer, with the client's error whole.
        EXPECT_EQ(log.count(c.logged), logged_before + 1) << c.target;
        EXPECT_GE(log.count(c.logged + reply.body.substr(c.starts_with.size()) + "\n"), 1u) << reply.body;
    }
    for (const char* target : {"/records?page=1&limit=1", "/count/pending", "/count", "/records/r1"}) {
        auto reply = unreachable.get(target);
        EXPECT_EQ(reply.status, 500) << target;
        EXPECT_EQ(reply.body.substr(0, 41), "failed to query clickhouse: network error") << reply.body;
    }
    EXPECT_EQ(listener->try_take().kind, web_sse::Receiver::Take::Kind::empty) << "a failed store was announced";
}

TEST_F(RecordRoutes, CountsPerDimensionWithinTimeBounds) {
    EXPECT_EQ(api_->get("/count").body, "{}");

    std::vector<AlarmRecord> rows;
    auto add = [&](std::string id, std::string status, std::uint8_t level, std::string alarm_id, std::uint16_t area,
                   std::uint16_t fence, std::int64_t created_at) {
        AlarmRecord r = record(std::move(id), created_at);
        r.status = std::move(status);
        r.level = level;
        r.alarm_id = std::move(alarm_id);
        r.area = area;
        r.fence = fence;
        rows.push_back(std::move(r));
    };
    const std::int64_t t = now_ - 10'000;
    add("c1", "pending", 2, "rule'1", 4, 9, t);
    add("c2", "pending", 2, "rule'1", 4, 9, t + 1);
    add("c3", "resolved", 2, "rule'1", 4, 9, t + 2);
    add("c4", "pending", 1, "other", 5, 65535, t + 3);
    api_->insert(rows);

    struct Case {
        std::string target;
        std::string want;
    };
    const std::string all4 =
        R"({"alarm_id":{"other":1,"rule'1":3},"area":{"4":3,"5":1},"fence":{"65535":1,"9":3},"level":{"1":1,"2":3},)"
        R"("status":{"pending":3,"resolved":1}})";
    const std::vector<Case> cases = {
        {"/count", all4},
        {"/count?fields=all", all4},
        {"/count?fields=status,all", all4},
        {"/count?fields=all,xyz&other=1&other=2", all4},
        {"/count?fields=level", R"({"level":{"1":1,"2":3}})"},
        {"/count?fields=fence,status,fence", R"({"fence":{"65535":1,"9":3},"status":{"pending":3,"resolved":1}})"},
        {fmt::format("/count?fields=status&start={}", t + 1), R"({"status":{"pending":2,"resolved":1}})"},
        {fmt::format("/count?fields=status&end={}", t + 1), R"({"status":{"pending":2}})"},
        {fmt::format("/count?fields=level,area&start={}&end={}", t + 1, t + 2), R"({"area":{"4":2},"level":{"2":2}})"},
        {fmt::format("/count?start={}&end={}", t + 3, t), "{}"},
    };
    for (const auto& c : cases) {
        auto reply = api_->get(c.target);
        ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.body, c.want) << c.target;
    }

    // An action moves the record to its new status only.
    ASSERT_EQ(api_->post("/records/c1", R"({"status":"ignored","remark":""})").status, 204);
    EXPECT_EQ(api_->get("/count?fields=status").body, R"({"status":{"ignored":1,"pending":2,"resolved":1}})");
}

// Every kind of live message reaches a client connected to /web-sse, in the order caused.
TEST(RecordRoutesLive, ConnectedClientReceivesAllThreeKinds) {
    std::string clickhouse_uri, redis_uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse_uri);
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis_uri);
    ApiServer api(test::fresh_clickhouse_database(clickhouse_uri, "live"), redis_uri,
                  test::fresh_database_name("live"));

    test::HttpConnection sse(api.port());
    sse.send("GET /web-sse HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = sse.read_reply(true);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");

    auto created =
        api.post("/records",
                 R"({"alarm_id":"a","level":1,"position":[1],"area":2,"fence":3,"users":["u"],"macs":[5],"data":0.1})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto rec = parse<AlarmRecord>(created);
    ASSERT_EQ(api.post("/records/" + rec.id, R"({"status":"resolved","remark":"ok"})").status, 204);
    auto put =
        api.put("/alarms", R"([{"id":"s","level":1,"time_window_ms":0,"data":{"Individual":{"Sos":{}}},"unknown":1}])");
    ASSERT_EQ(put.status, 204) << put.body;

    std::string events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && count_of(events, "\n\n") < 3)
        events += test::dechunk(sse.read_for(std::chrono::milliseconds(200)));
    auto action_created_at = parse<std::vector<AlarmAction>>(api.get("/records/" + rec.id)).at(0).created_at;
    const std::string want =
        "data: {\"data\":" + json::to_json(json::to_value(rec)) + ",\"type\":\"new_alarm_record\"}\n\n" +
        "data: {\"data\":{\"created_at\":" + std::to_string(action_created_at) + ",\"record_id\":\"" + rec.id +
        "\",\"remark\":\"ok\",\"status\":\"resolved\"},\"type\":\"new_alarm_action\"}\n\n" +
        "data: {\"data\":[{\"cron\":null,\"data\":{\"Individual\":{\"Sos\":{}}},\"extra\":null,\"groups\":null,\"id\":\"s\","
        "\"level\":1,\"sound\":null,\"time_window_ms\":0,\"tts\":null}],\"type\":\"alarm_settings_updated\"}\n\n";
    EXPECT_EQ(events, want);
    EXPECT_NE(events.find("\"data\":0.10000000149011612"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
