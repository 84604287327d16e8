// GET /area-switches and GET /fence-switches served in-process against the ClickHouse endpoint:
// every filter, paging, direction, hostile user ids and the refusals of the query string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_server.hpp"
#include "json/json.hpp"
#include "list_query/paged_list.hpp"
#include "support/backends.hpp"
#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"
#include "url/form_urlencoded.hpp"

namespace tarnwick {
namespace {

using test::ApiServer;

class SwitchRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string uri;
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
        // These routes never reach Redis.
        api_ = std::make_unique<ApiServer>(test::fresh_clickhouse_database(uri, "switches"), "redis://127.0.0.1:1",
                                           "unused");
        t_ = test::now_millis() - 100'000;
    }

    std::unique_ptr<ApiServer> api_;
    std::int64_t t_ = 0;
};

// "user@ts-offset" of every row of a page, in page order.
template <class Row>
std::vector<std::string> rows_of(const std::string& body, std::int64_t t, Pagination& pagination) {
    auto page = json::from_json<PagedList<Row>>(body);
    EXPECT_TRUE(page.ok()) << body;
    if (!page.ok()) return {};
    pagination = page->pagination;
    std::vector<std::string> out;
    for (const auto& r : page->items) out.push_back(fmt::format("{}@{}", r.user_id.substr(0, 20), r.ts - t));
    return out;
}

TEST_F(SwitchRoutes, FiltersPagesAndDirections) {
    const std::string big(7000, 'u');  // request lines are capped at 8 KB
    const std::vector<std::string> hostile = {"' OR 1=1 --", "\\", "\"q\"", "a\tb", " ", big};
    std::vector<AreaSwitch> areas;
    std::vector<FenceSwitch> fences;
    for (int i = 0; i < 25; ++i) {
        areas.push_back({"bulk", static_cast<std::uint16_t>(i % 3), t_ + i});
        fences.push_back({"bulk", static_cast<std::uint16_t>(100 + i % 3), t_ + i});
    }
    areas.push_back({"", 65535, t_ + 100});
    fences.push_back({"", 65535, t_ + 100});
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        areas.push_back({hostile[i], 7, t_ + 200 + static_cast<std::int64_t>(i)});
        fences.push_back({hostile[i], 7, t_ + 200 + static_cast<std::int64_t>(i)});
    }
    api_->insert(areas);
    api_->insert(fences);

    struct Case {
        std::string route;
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::string> want;
        Pagination pagination;
    };
    auto range = [&](int from, int to) {
        return std::vector<std::pair<std::string, std::string>>{{"start", std::to_string(t_ + from)},
                                                                {"end", std::to_string(t_ + to)}};
    };
    auto with = [](std::vector<std::pair<std::string, std::string>> a,
                   std::vector<std::pair<std::string, std::string>> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Case> cases = {
        {"/area-switches",
         with(range(0, 24), {{"page", "1"}, {"limit", "10"}}),
         {"bulk@24", "bulk@23", "bulk@22", "bulk@21", "bulk@20", "bulk@19", "bulk@18", "bulk@17", "bulk@16", "bulk@15"},
         {25, 3, 1, 10}},
        {"/area-switches",
         with(range(0, 24), {{"page", "3"}, {"limit", "10"}}),
         {"bulk@4", "bulk@3", "bulk@2", "bulk@1", "bulk@0"},
         {25, 3, 3, 10}},
        {"/fence-switches", with(range(0, 24), {{"page", "4"}, {"limit", "10"}}), {}, {25, 3, 4, 10}},
        {"/fence-switches",
         with(range(0, 24), {{"page", "1"}, {"limit", "2"}, {"order", " Asc"}}),
         {"bulk@0", "bulk@1"},
         {25, 13, 1, 2}},
        {"/area-switches",
         {{"page", "1"}, {"limit", "3"}, {"start", std::to_string(t_ + 22)}},
         {big.substr(0, 20) + "@205", " @204", "a\tb@203"},
         {10, 4, 1, 3}},
        {"/area-switches",
         {{"page", "1"}, {"limit", "30"}, {"end", std::to_string(t_ + 1)}},
         {"bulk@1", "bulk@0"},
         {2, 1, 1, 30}},
        {"/area-switches", with(range(5, 4), {{"page", "1"}, {"limit", "3"}}), {}, {0, 0, 1, 3}},
        {"/area-switches",
         {{"page", "1"}, {"limit", "30"}, {"areas", " 2,65535"}, {"fences", "x"}},
         {"@100", "bulk@23", "bulk@20", "bulk@17", "bulk@14", "bulk@11", "bulk@8", "bulk@5", "bulk@2"},
         {9, 1, 1, 30}},
        {"/fence-switches",
         {{"page", "1"}, {"limit", "30"}, {"fences", "101"}, {"user_id", "bulk"}, {"areas", "x"}},
         {"bulk@22", "bulk@19", "bulk@16", "bulk@13", "bulk@10", "bulk@7", "bulk@4", "bulk@1"},
         {8, 1, 1, 30}},
        {"/fence-switches",
         {{"page", "1"}, {"limit", "30"}, {"fences", " +101"}, {"user_id", "bulk"}},
         {"bulk@22", "bulk@19", "bulk@16", "bulk@13", "bulk@10", "bulk@7", "bulk@4", "bulk@1"},
         {8, 1, 1, 30}},
        {"/fence-switches", {{"page", "1"}, {"limit", "30"}, {"user_id", ""}}, {"@100"}, {1, 1, 1, 30}},
        {"/area-switches",
         with(range(0, 100), {{"page", "1"}, {"limit", "30"}, {"user_id", "bulk"}, {"areas", "0"}}),
         {"bulk@24", "bulk@21", "bulk@18", "bulk@15", "bulk@12", "bulk@9", "bulk@6", "bulk@3", "bulk@0"},
         {9, 1, 1, 30}},
    };
    for (std::size_t i = 0; i < hostile.size(); ++i)
        for (const char* route : {"/area-switches", "/fence-switches"})
            cases.push_back({route,
                             {{"page", "1"}, {"limit", "30"}, {"user_id", hostile[i]}},
                             {fmt::format("{}@{}", hostile[i].substr(0, 20), 200 + i)},
                             {1, 1, 1, 30}});
    for (const auto& c : cases) {
        auto target = c.route + "?" + url::serialize_form_urlencoded(c.query);
        auto reply = api_->get(target);
        ASSERT_EQ(reply.status, 200) << target.substr(0, 200) << ": " << reply.body.substr(0, 300);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        Pagination pagination;
        auto got = c.route == "/area-switches" ? rows_of<AreaSwitch>(reply.body, t_, pagination)
                                               : rows_of<FenceSwitch>(reply.body, t_, pagination);
        EXPECT_EQ(got, c.want) << target.substr(0, 200);
        EXPECT_EQ(json::to_json(pagination), json::to_json(c.pagination)) << target.substr(0, 200);
    }
}

TEST_F(SwitchRoutes, QueryRefusals) {
    struct Case {
        std::string target, body;
    };
    const std::string prefix = "Failed to deserialize query string: ";
    const std::vector<Case> cases = {
        {"/area-switches?limit=1", prefix + "missing field `page`"},
        {"/fence-switches", prefix + "missing field `page`"},
        {"/fence-switches?page=1", prefix + "missing field `limit`"},
        {"/area-switches?page=1&limit=1&user_id=a&user_id=b", prefix + "duplicate field `user_id`"},
        {"/area-switches?page=1&limit=1&areas=1&areas=2", prefix + "duplicate field `areas`"},
        {"/fence-switches?page=-1&limit=1", prefix + "invalid digit found in string"},
        {"/fence-switches?page=1&limit=1&start=", prefix + "cannot parse integer from empty string"},
        {"/fence-switches?page=1&limit=1&end=9223372036854775808", prefix + "number too large to fit in target type"},
        {"/area-switches?page=0&limit=1", "invalid query: `page` must be at least 1"},
        {"/fence-switches?page=1&limit=0", "invalid query: `limit` must be at least 1"},
        {"/area-switches?page=1&limit=1&areas=1,,2",
         "invalid query: `areas` element `` is not a number from 0 to 65535"},
        {"/fence-switches?page=1&limit=1&fences=0)%20or%20(1",
         "invalid query: `fences` element `0) or (1` is not a number from 0 to 65535"},
        {"/fence-switches?page=1&limit=1&order=random()", "invalid query: `order` must be asc or desc, not `random()`"},
    };
    for (const auto& c : cases) {
        auto reply = api_->get(c.target);
        EXPECT_EQ(reply.status, 400) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.target;
    }
}

}  // namespace
}  // namespace tarnwick
