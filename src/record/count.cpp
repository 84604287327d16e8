// The statistics routes: GET /count is one statement, grouped once per dimension, folded into
// {dimension: {value: count}}; GET /count/pending one number.
#include "record/count.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "http/query.hpp"
#include "json/json.hpp"
#include "json/value.hpp"
#include "list_query/list_query.hpp"
#include "record/count_record.hpp"
#include "record/pending_count.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The query-string names accepted by GET /count, each bound to the CountQuery member that
// http::query_string fills.
const std::array<http::QueryField<CountQuery>, 3> COUNT_QUERY_FIELDS{{
    {"fields", &CountQuery::fields},
    {"start", &CountQuery::start},
    {"end", &CountQuery::end},
}};

// Applies `fragment` to each dimension in order and joins the results with ", "; for {status,
// level} and grouping_set_fragment the result is "(status), (level)".
template <class Fragment>
std::string joined(const std::vector<std::string_view>& dimensions, Fragment fragment) {
    std::string out;
    for (auto d : dimensions) {
        if (!out.empty()) out += ", ";
        out += fragment(d);
    }
    return out;
}

}  // namespace

// Two passes: the first looks for "all" anywhere, so "level,all" yields all five dimensions; the
// second rejects the first unknown piece. The matched element of COUNT_DIMENSIONS is pushed rather
// than the piece, so the returned views point at static storage and not into `fields`.
Result<std::vector<std::string_view>> count_dimensions(const std::optional<std::string>& fields) {
    auto pieces = list_query::split_commas(fields ? std::string_view(*fields) : std::string_view("all"));
    for (auto piece : pieces)
        if (piece == "all") return std::vector<std::string_view>(COUNT_DIMENSIONS.begin(), COUNT_DIMENSIONS.end());
    std::vector<std::string_view> out;
    for (auto piece : pieces) {
        const std::string_view* known = nullptr;
        for (const auto& d : COUNT_DIMENSIONS)
            if (d == piece) known = &d;
        if (!known)
            return Error(fmt::format(
                "invalid query: `fields` element `{}` is not one of all, status, level, alarm_id, area, fence", piece));
        out.push_back(*known);
    }
    return out;
}

std::string grouping_label_fragment(std::string_view d) { return fmt::format("GROUPING({}) = 0, '{}'", d, d); }

std::string grouping_value_fragment(std::string_view d) { return fmt::format("GROUPING({}) = 0, toString({})", d, d); }

std::string grouping_set_fragment(std::string_view d) { return fmt::format("({})", d); }

// For {status, level} with only `start` = 5, the text has "where created_at >= 5" after FINAL and
// the sets "(status), (level)". Each of its two multiIf chains tests GROUPING(status) = 0, then
// GROUPING(level) = 0, takes the first that holds and falls back to 'unknown'. With no bound, the
// WHERE part is empty.
std::string count_statement(const std::vector<std::string_view>& dimensions, std::optional<std::int64_t> start,
                            std::optional<std::int64_t> end) {
    std::vector<std::string> conditions;
    if (start) conditions.push_back(fmt::format("created_at >= {}", *start));
    if (end) conditions.push_back(fmt::format("created_at <= {}", *end));
    std::string where = conditions.empty() ? "" : fmt::format("where {}", fmt::join(conditions, " and "));

    std::string s = "SELECT\n    multiIf(\n        ";
    s += joined(dimensions, grouping_label_fragment);
    s += ",'unknown'\n    ) AS dimension,\n    multiIf(\n        ";
    s += joined(dimensions, grouping_value_fragment);
    s += ",'unknown'\n    ) AS value,\n    count(*) AS count\nFROM alarm_records\nFINAL ";
    s += where;
    s += "\nGROUP BY GROUPING SETS (";
    s += joined(dimensions, grouping_set_fragment);
    s += ")";
    return s;
}

// A query-string refusal is returned as the reader built it, an unknown dimension gives 400, and a
// failed fetch gives 500 with the error chain.
asio::awaitable<http::Response> count_records(clickhouse::Client client, http::Request req) {
    auto query = http::query_string<CountQuery>(req, COUNT_QUERY_FIELDS);
    if (!query.ok()) co_return std::move(query.refusal());
    const CountQuery& q = query.value();
    auto dimensions = count_dimensions(q.fields);
    if (!dimensions) co_return http::text_answer(400, dimensions.error().chain());

    auto rows = co_await client.fetch_all<CountRecord>(count_statement(*dimensions, q.start, q.end));
    if (!rows) co_return http::text_answer(500, "failed to query clickhouse: " + rows.error().chain());

    // std::map orders dimensions and values by text, so the JSON keys come out sorted, with level
    // "10" before "2". A repeated dimension in `fields` yields repeated rows, and the later count
    // overwrites the earlier one.
    std::map<std::string, std::map<std::string, std::uint64_t>> folded;
    for (auto& row : *rows) folded[std::move(row.dimension)][std::move(row.value)] = row.count;
    std::vector<json::Member> members;
    for (auto& [dimension, values] : folded) {
        std::vector<json::Member> counts;
        for (auto& [value, count] : values) counts.push_back({value, json::Value::from_u64(count)});
        members.push_back({dimension, json::Value::from_object(std::move(counts))});
    }
    co_return http::json_answer(200, json::to_json(json::Value::from_object(std::move(members))));
}

asio::awaitable<http::Response> count_pending_records(clickhouse::Client client, http::Request) {
    auto count = co_await client.fetch_one<PendingCount>(PENDING_COUNT_STATEMENT);
    if (!count) co_return http::text_answer(500, "failed to query clickhouse: " + count.error().chain());
    co_return http::json_answer(200, json::to_json(*count));
}

}  // namespace tarnwick
