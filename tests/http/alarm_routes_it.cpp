// GET and PUT /alarms against real Redis: the stored rendering of rules, replacement as one
// transaction, the reload that makes the rules active, body refusals that leave the hash alone,
// and the 500 answers of a Redis that is down or refuses the reload's read.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alarm/tables.hpp"
#include "api_server.hpp"
#include "base/log.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "support/backends.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {
namespace {

using test::ApiServer;

const std::string SOS = R"({"Individual":{"Sos":{}}})";

std::string rule(const std::string& id, const std::string& rest = "") {
    return fmt::format(R"({{"id":"{}","level":1,"time_window_ms":1000,"data":{}{}}})", id, SOS, rest);
}

// The ids whose sounds the last load installed: one entry per active rule.
std::set<std::string> active_ids(test::Runner& runner) {
    return runner.run([]() -> boost::asio::awaitable<std::set<std::string>> {
        std::set<std::string> out;
        auto sounds = co_await ALARM_SOUNDS_BY_ID().read();
        for (const auto& [id, sound] : *sounds) out.insert(id);
        co_return out;
    });
}

class AlarmRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string clickhouse_uri;
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis_uri_);
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse_uri);
        std::string prefix = test::fresh_database_name("alarms");
        pool_ = std::make_unique<redis::Pool>(redis_uri_, prefix);
        api_ =
            std::make_unique<ApiServer>(test::fresh_clickhouse_database(clickhouse_uri, "alarms"), redis_uri_, prefix);
    }

    redis::FieldValues stored_pairs() {
        auto pairs = runner_.run([&]() { return redis::hgetall(*pool_, "alarm"); });
        EXPECT_TRUE(pairs.ok());
        return pairs.ok() ? *pairs : redis::FieldValues{};
    }

    std::string stored_hash() {
        auto pairs = runner_.run([&]() { return redis::hgetall(*pool_, "alarm"); });
        EXPECT_TRUE(pairs.ok());
        std::string out;
        if (pairs.ok())
            for (const auto& [f, v] : *pairs) out += f + "=" + v + "\n";
        return out;
    }

    test::Runner runner_;  // the test's own pool runs on it: declared first, it goes last
    std::string redis_uri_;
    std::unique_ptr<redis::Pool> pool_;
    std::unique_ptr<ApiServer> api_;
};

TEST_F(AlarmRoutes, PutThenGetGivesTheServicesRendering) {
    auto empty = api_->get("/alarms");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-type"), "application/json");
    EXPECT_EQ(empty.body, "[]");

    const std::string body = "[\n  " + rule("b", R"(, "extra": {"z": 1, "a": [true, null]}, "unknown": 5)") + ",\n  " +
                             rule("a", R"(,"groups":["g"],"sound":3,"tts":"leave","cron":"")") + ",\n  " +
                             rule("b", R"(,"tts":"second")") + "\n] trailing text";
    auto put =
        test::http_request(api_->port(), "PUT", "/alarms", {{"Content-Type", "application/json; charset=utf-8"}}, body);
    ASSERT_EQ(put.status, 204) << put.body;
    EXPECT_TRUE(put.body.empty());

    // Later duplicate wins; optional members written as null; extra's keys sorted; no blanks.
    const std::string b = R"({"id":"b","level":1,"time_window_ms":1000,"cron":null,"data":{"Individual":{"Sos":{}}},)"
                          R"("extra":null,"groups":null,"sound":null,"tts":"second"})";
    const std::string a = R"({"id":"a","level":1,"time_window_ms":1000,"cron":"","data":{"Individual":{"Sos":{}}},)"
                          R"("extra":null,"groups":["g"],"sound":3,"tts":"leave"})";
    // GET lists the values in the hash's own order, which need not be the order written.
    auto stored = stored_pairs();
    using Hash = std::map<std::string, std::string>;
    EXPECT_EQ(Hash(stored.begin(), stored.end()), (Hash{{"a", a}, {"b", b}}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(api_->get("/alarms").body, "[" + stored[0].second + "," + stored[1].second + "]");
    EXPECT_EQ(active_ids(runner_), (std::set<std::string>{"a", "b"}));

    // The first b had an extra: the stored rendering of such a rule keeps it, sorted.
    ASSERT_EQ(api_->put("/alarms", "[" + rule("x", R"(,"extra":{"z":1,"a":{"y":2,"b":3}})") + "]").status, 204);
    EXPECT_EQ(api_->get("/alarms").body,
              R"([{"id":"x","level":1,"time_window_ms":1000,"cron":null,"data":{"Individual":{"Sos":{}}},)"
              R"("extra":{"a":{"b":3,"y":2},"z":1},"groups":null,"sound":null,"tts":null}])");

    ASSERT_EQ(api_->put("/alarms", "[]").status, 204);
    EXPECT_EQ(api_->get("/alarms").body, "[]");
    EXPECT_TRUE(active_ids(runner_).empty());
}

TEST_F(AlarmRoutes, RefusedBodiesLeaveTheHashAlone) {
    ASSERT_EQ(api_->put("/alarms", "[" + rule("keep") + "]").status, 204);
    const std::string before = stored_hash();

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int status;
        std::string text;
    };
    const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
    const std::vector<Case> cases = {
        {json,
         "[" + rule("new") + "," +
             R"({"id":"bad","level":1,"time_window_ms":1,"data":{"Individual":{"Battery":{"battery":300}}}})" + "]",
         422, "Failed to deserialize the JSON body into the target type: [1].data.Individual.Battery.battery: "},
        {json, "[" + rule("new") + R"(,{"id":"bad","level":1,"time_window_ms":1,"data":{"Nothing":{}}}])", 422,
         "Failed to deserialize the JSON body into the target type: [1].data: "},
        {json, rule("object"), 422, "Failed to deserialize the JSON body into the target type: "},
        {json, "[" + rule("new"), 400, "Failed to parse the request body as JSON: "},
        {{}, "[]", 415, "Expected request with `Content-Type: application/json`"},
        {{{"Content-Type", "text/plain"}}, "[]", 415, "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        auto reply = test::http_request(api_->port(), "PUT", "/alarms", c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << reply.body;
        EXPECT_EQ(stored_hash(), before) << c.body;
    }
    EXPECT_EQ(active_ids(runner_), std::set<std::string>{"keep"});
}

// The rules stored and loaded before, then a Redis that fails: every answer 500 with an empty
// body, an error line, no live message, and the active rules kept.
TEST(AlarmRoutesFailures, RedisDownOrUnreadableAnswers500) {
    std::string clickhouse_uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse_uri);
    test::PrivateBackend redis("redis");
    const std::string uri = redis.get("TWC_TEST_REDIS_URI");
    const std::string prefix = test::fresh_database_name("alarms_down");
    test::Runner runner;

    // A user that may write the rule hash but not read it back: the write succeeds, the reload fails.
    redis::Pool admin(uri, prefix);
    const redis::Command setuser{"ACL", "SETUSER", "writer", "on", ">pw", "~*", "&*", "+@all", "-hgetall"};
    auto acl = runner.run([&]() -> boost::asio::awaitable<Result<void>> {
        auto conn = co_await redis::get_connection(admin);
        if (!conn) co_return std::move(conn).error();
        auto set = co_await redis::run_command(*conn, setuser);
        if (!set) co_return std::move(set).error();
        co_return Result<void>();
    });
    ASSERT_TRUE(acl.ok()) << acl.error().chain();
    auto scheme_end = uri.find("://") + 3;
    const std::string writer_uri = uri.substr(0, scheme_end) + "writer:pw@" + uri.substr(scheme_end);

    auto clickhouse = test::fresh_clickhouse_database(clickhouse_uri, "alarms_down");
    ApiServer api(clickhouse, uri, prefix);
    ApiServer write_only(clickhouse, writer_uri, prefix);
    ASSERT_EQ(api.put("/alarms", "[" + rule("old") + "]").status, 204);
    ASSERT_EQ(active_ids(runner), std::set<std::string>{"old"});

    boost::asio::io_context ioc;
    auto listener = web_sse::SSE_SENDER().subscribe(ioc.get_executor());
    log::install(log::parse_filter("tarnwick::http=error", nullptr), false);
    testing::internal::CaptureStdout();

    auto unloaded = write_only.put("/alarms", "[" + rule("new") + "]");
    EXPECT_EQ(unloaded.status, 500);
    EXPECT_TRUE(unloaded.body.empty());
    EXPECT_EQ(active_ids(runner), std::set<std::string>{"old"}) << "a failed reload keeps the active rules";
    EXPECT_EQ(api.get("/alarms").body, "[" +
                                           std::string(R"({"id":"new","level":1,"time_window_ms":1000,"cron":null,)"
                                                       R"("data":{"Individual":{"Sos":{}}},"extra":null,"groups":null,)"
                                                       R"("sound":null,"tts":null})") +
                                           "]");

    redis.stop();
    auto got = api.get("/alarms");
    EXPECT_EQ(got.status, 500);
    EXPECT_TRUE(got.body.empty());
    auto put = api.put("/alarms", "[" + rule("lost") + "]");
    EXPECT_EQ(put.status, 500);
    EXPECT_TRUE(put.body.empty());
    std::string log_text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(active_ids(runner), std::set<std::string>{"old"});
    EXPECT_EQ(listener->try_take().kind, web_sse::Receiver::Take::Kind::empty) << "a failed replacement was announced";

    EXPECT_NE(log_text.find("alarm rules stored but not loaded: "), std::string::npos) << log_text;
    std::size_t http_errors = 0;
    for (auto at = log_text.find("tarnwick::http"); at != std::string::npos;
         at = log_text.find("tarnwick::http", at + 1))
        ++http_errors;
    EXPECT_EQ(http_errors, 3u) << log_text;
}

}  // namespace
}  // namespace tarnwick
