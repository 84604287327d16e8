// GET /records over the latest version of every record (FINAL), and GET /records/:record_id.
#include "record/list.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "clickhouse/sql.hpp"
#include "http/extract.hpp"
#include "http/query.hpp"
#include "json/json.hpp"
#include "list_query/list_query.hpp"
#include "record/alarm_action.hpp"
#include "record/alarm_record.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

const std::array<http::QueryField<RecordsQuery>, 8> RECORDS_QUERY_FIELDS{{
    {"page", &RecordsQuery::page},
    {"limit", &RecordsQuery::limit},
    {"levels", &RecordsQuery::levels},
    {"alarm_ids", &RecordsQuery::alarm_ids},
    {"statuses", &RecordsQuery::statuses},
    {"fences", &RecordsQuery::fences},
    {"areas", &RecordsQuery::areas},
    {"order", &RecordsQuery::order},
}};

http::Response clickhouse_failure(const Error& error) {
    return http::text_answer(500, "failed to query clickhouse: " + error.chain());
}

}  // namespace

// The paging members are checked first, then the filters in member order; the first unusable
// member's error is returned and later members are not looked at. The count and the page share one
// WHERE clause, so the total matches the rows the pages walk through.
Result<RecordsStatements> records_statements(const RecordsQuery& q) {
    if (auto paging = list_query::check_paging(q.page, q.limit); !paging) return std::move(paging).error();

    std::vector<std::string> conditions;
    struct NumberFilter {
        const std::optional<std::string>& list;
        const char* key;
        const char* column;
        std::uint64_t max;
    };
    // An absent filter adds no condition. Otherwise the list is parsed under its query key, so
    // errors name the member, with each number bounded by `max`. It then becomes one IN condition
    // on the column.
    auto add_numbers = [&](const NumberFilter& f) -> Result<void> {
        if (!f.list) return {};
        auto numbers = list_query::number_list(f.key, *f.list, f.max);
        if (!numbers) return std::move(numbers).error();
        conditions.push_back(list_query::number_in_condition(f.column, *numbers));
        return {};
    };
    // The bounds are 255 for level and 65535 for fence and area; a number above them fails the
    // request with 400.
    if (auto ok = add_numbers({q.levels, "levels", "level", 255}); !ok) return std::move(ok).error();
    // Text lists are handed to text_in_condition as given, without the number parsing and bounds
    // that the numeric filters get.
    if (q.alarm_ids) conditions.push_back(list_query::text_in_condition("alarm_id", *q.alarm_ids));
    if (q.statuses) conditions.push_back(list_query::text_in_condition("status", *q.statuses));
    if (auto ok = add_numbers({q.fences, "fences", "fence", 65535}); !ok) return std::move(ok).error();
    if (auto ok = add_numbers({q.areas, "areas", "area", 65535}); !ok) return std::move(ok).error();

    // The order member goes through the same refusal path as the filters, so a bad value is a 400
    // before any query runs.
    auto direction = list_query::sort_direction(q.order);
    if (!direction) return std::move(direction).error();

    std::string where = list_query::where_clause(conditions);
    // FINAL makes both statements read only the latest version of each record. The page is ordered
    // by created_at only, with the offset taken from page and limit.
    return RecordsStatements{
        fmt::format("select count(*) from alarm_records final {}", where),
        fmt::format("select * from alarm_records final {} order by created_at {} limit {} offset {}", where, *direction,
                    q.limit, list_query::page_offset(q.page, q.limit)),
    };
}

asio::awaitable<http::Response> list_records(clickhouse::Client client, http::Request req) {
    // A malformed or unknown query member is answered with the refusal query_string built, before
    // any statement exists.
    auto query = http::query_string<RecordsQuery>(req, RECORDS_QUERY_FIELDS);
    if (!query.ok()) co_return std::move(query.refusal());
    const RecordsQuery& q = query.value();
    auto statements = records_statements(q);
    // Statement errors come from the request's members, hence 400 rather than the 500 that
    // ClickHouse failures get.
    if (!statements) co_return http::text_answer(400, statements.error().chain());

    // The count and page statements are moved in; page and limit go along for the response.
    auto page = co_await list_query::fetch_page<AlarmRecord>(client, std::move(statements->count),
                                                             std::move(statements->page), q.page, q.limit);
    if (!page) co_return clickhouse_failure(page.error());
    co_return http::json_answer(200, json::to_json(*page));
}

asio::awaitable<http::Response> list_record_actions(clickhouse::Client client, http::Request req) {
    auto record_id = http::path_param(req, "record_id");
    if (!record_id.ok()) co_return std::move(record_id.refusal());
    // The path id enters the SQL only as a string literal built by sql_string_literal. An id with
    // no actions yields an empty list, not 404.
    auto actions = co_await client.fetch_all<AlarmAction>(
        fmt::format("select * from alarm_actions where record_id = {} order by created_at desc",
                    clickhouse::sql_string_literal(record_id.value())));
    if (!actions) co_return clickhouse_failure(actions.error());
    co_return http::json_answer(200, json::to_json(*actions));
}

}  // namespace tarnwick
