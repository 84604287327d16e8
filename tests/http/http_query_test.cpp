// The query-string reader and the JSON content-type test, against the reasons clients see.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/query.hpp"

namespace tarnwick::http {
namespace {

// PageQuery is the record that the query reader fills by key through QUERY_FIELDS. The cases show
// that page and limit must be present, while the optional members stay nullopt when their key is
// absent. A repeated key is refused for optional members as well as for required ones.
struct PageQuery {
    // The cases pin the 32-bit unsigned range: 4294967295 reads, 4294967296 is "too large", and
    // "-1" fails as an invalid digit rather than as too small.
    std::uint32_t page = 0;
    std::uint32_t limit = 0;
    std::optional<std::string> levels;
    std::optional<std::string> alarm_ids;
    // These are signed 64-bit. The cases read INT64_MIN and "%2B9223372036854775807", and refuse
    // one past either end with "too large" or "too small".
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::string> order;

    // Keys match these names exactly, so "Page=1" leaves page missing. Keys that are not listed,
    // such as a repeated "foo", are ignored.
    static constexpr std::array<QueryField<PageQuery>, 7> QUERY_FIELDS{{
        {"page", &PageQuery::page},
        {"limit", &PageQuery::limit},
        {"levels", &PageQuery::levels},
        {"alarm_ids", &PageQuery::alarm_ids},
        {"start", &PageQuery::start},
        {"end", &PageQuery::end},
        {"order", &PageQuery::order},
    }};
};

// Only the members compared below are held here; order is never checked on a successful read.
struct Want {
    std::uint32_t page = 0, limit = 0;
    std::optional<std::string> levels = std::nullopt, alarm_ids = std::nullopt;
    std::optional<std::int64_t> start = std::nullopt, end = std::nullopt;
};

TEST(HttpQuery, ReadsOrRefusesWithTheClientVisibleReason) {
    struct Case {
        std::string query;
        std::string error;  // empty: reads as `want`
        Want want{};
    };
    // Decoding happens before number parsing. A raw '+' becomes a space, so "limit=+5" fails,
    // while "%2B2" becomes "+2" and reads as 2. "levels=" gives a present empty string, not
    // nullopt, and "a%2Cb+c" decodes to "a,b c".
    const std::vector<Case> cases = {
        {"page=1&limit=10", "", {1, 10}},
        {"limit=10&page=3&foo=1&foo=2", "", {3, 10}},
        {"page=%2B2&limit=+5", "invalid digit found in string"},
        {"page=%2B2&limit=10", "", {2, 10}},
        {"page=4294967295&limit=0", "", {4294967295u, 0}},
        {"page=1&limit=10&levels=&alarm_ids=a%2Cb+c", "", {1, 10, "", "a,b c"}},
        {"page=1&limit=1&start=-9223372036854775808&end=%2B9223372036854775807",
         "",
         {1, 1, std::nullopt, std::nullopt, INT64_MIN, INT64_MAX}},
        {"", "missing field `page`"},
        {"limit=10", "missing field `page`"},
        {"page=1", "missing field `limit`"},
        {"Page=1&limit=1", "missing field `page`"},
        {"page=1&page=1&limit=1", "duplicate field `page`"},
        {"page=1&limit=1&order=asc&order=desc", "duplicate field `order`"},
        {"page=1&limit=1&levels=1&levels=1", "duplicate field `levels`"},
        {"page=-1&limit=1", "invalid digit found in string"},
        {"page=1.5&limit=1", "invalid digit found in string"},
        {"page=&limit=1", "cannot parse integer from empty string"},
        {"page&limit=1", "cannot parse integer from empty string"},
        {"page=+&limit=1", "invalid digit found in string"},
        {"page=%2B&limit=1", "invalid digit found in string"},
        {"page=1&limit=4294967296", "number too large to fit in target type"},
        {"page=99999999999x&limit=1", "number too large to fit in target type"},
        {"page=1&limit=1&start=abc", "invalid digit found in string"},
        {"page=1&limit=1&start=-", "invalid digit found in string"},
        {"page=1&limit=1&start=9223372036854775808", "number too large to fit in target type"},
        {"page=1&limit=1&end=-9223372036854775809", "number too small to fit in target type"},
        // the first refusal wins, in pair order
        {"page=x&page=1", "invalid digit found in string"},
        {"page=1&limit=x&page=2", "invalid digit found in string"},
        {"page=1&page=x", "duplicate field `page`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = read_query<PageQuery>(c.query, PageQuery::QUERY_FIELDS);
        // A refusal is compared as the whole error chain, and continue skips the value checks.
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().chain(), c.error);
            continue;
        }
        // On an unexpected failure, the chain is streamed so the trace shows the reason.
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(got->page, c.want.page);
        EXPECT_EQ(got->limit, c.want.limit);
        EXPECT_EQ(got->levels, c.want.levels);
        EXPECT_EQ(got->alarm_ids, c.want.alarm_ids);
        EXPECT_EQ(got->start, c.want.start);
        EXPECT_EQ(got->end, c.want.end);
    }
}

// query_string turns a reader refusal into a 400 plain-text answer whose body is the chain behind
// a fixed prefix.
TEST(HttpQuery, RefusalAnswer) {
    Request req;
    req.query = "page=1&page=2&limit=1";
    auto got = query_string<PageQuery>(req, PageQuery::QUERY_FIELDS);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.refusal().status, 400u);
    EXPECT_EQ(got.refusal().body, "Failed to deserialize query string: duplicate field `page`");
    EXPECT_EQ(got.refusal().header("content-type"), "text/plain; charset=utf-8");

    req.query.reset();  // no query at all reads as an empty one
    got = query_string<PageQuery>(req, PageQuery::QUERY_FIELDS);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.refusal().body, "Failed to deserialize query string: missing field `page`");
}

// Matching ignores case, surrounding spaces and parameters. A "+json" suffix counts only with a
// non-empty subtype before it, and a longer subtype such as "jsonp" does not count.
TEST(HttpQuery, JsonContentTypes) {
    struct Case {
        std::string value;
        bool json;
    };
    const std::vector<Case> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {" application/json ;charset=UTF-8", true},
        {"APPLICATION/JSON", true},
        {"application/problem+json", true},
        {"application/+json", false},
        {"application/jsonp", false},
        {"text/json", false},
        {"text/plain", false},
        {"json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace tarnwick::http
