// Pages of area and fence changes. The two routes differ only in their SwitchForm.
#include "switch/list.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clickhouse/sql.hpp"
#include "http/query.hpp"
#include "json/json.hpp"
#include "list_query/list_query.hpp"
#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The names of the query parameters; only the number list's name comes from the form.
std::array<http::QueryField<SwitchQuery>, 7> query_fields(const SwitchForm& form) {
    return {{
        {"page", &SwitchQuery::page},
        {"limit", &SwitchQuery::limit},
        {"user_id", &SwitchQuery::user_id},
        {form.list_key, &SwitchQuery::numbers},
        {"start", &SwitchQuery::start},
        {"end", &SwitchQuery::end},
        {"order", &SwitchQuery::order},
    }};
}

// Row is the type each result line is decoded into and then written back as JSON.
template <class Row>
asio::awaitable<http::Response> list_switches(const SwitchForm& form, clickhouse::Client client, http::Request req) {
    auto fields = query_fields(form);
    auto query = http::query_string<SwitchQuery>(req, fields);
    // A query string that does not fit SwitchQuery gets the refusal built by the parser, returned
    // as is.
    if (!query.ok()) co_return std::move(query.refusal());
    const SwitchQuery& q = query.value();
    auto statements = switch_statements(form, q);
    // Bad paging, numbers or order give 400 with the error chain.
    if (!statements) co_return http::text_answer(400, statements.error().chain());

    auto page = co_await list_query::fetch_page<Row>(client, std::move(statements->count), std::move(statements->page),
                                                     q.page, q.limit);
    // A failed query gives 500.
    if (!page) co_return http::text_answer(500, "failed to query clickhouse: " + page.error().chain());
    co_return http::json_answer(200, json::to_json(*page));
}

}  // namespace

Result<SwitchStatements> switch_statements(const SwitchForm& form, const SwitchQuery& q) {
    // Paging is checked first, so a bad page or limit is refused before any condition is built.
    if (auto paging = list_query::check_paging(q.page, q.limit); !paging) return std::move(paging).error();

    std::vector<std::string> conditions;
    // Both bounds are inclusive: start=100 and end=200 give "ts between 100 and 200", and start
    // alone gives "ts >= 100".
    if (q.start && q.end) conditions.push_back(fmt::format("ts between {} and {}", *q.start, *q.end));
    else if (q.start) conditions.push_back(fmt::format("ts >= {}", *q.start));
    else if (q.end) conditions.push_back(fmt::format("ts <= {}", *q.end));
    // user_id goes through sql_string_literal before it enters the SQL.
    if (q.user_id) conditions.push_back("user_id = " + clickhouse::sql_string_literal(*q.user_id));
    if (q.numbers) {
        // Numbers are capped at 65535, the range of the uint16 area and fence columns.
        auto numbers = list_query::number_list(form.list_key, *q.numbers, 65535);
        if (!numbers) return std::move(numbers).error();
        conditions.push_back(list_query::number_in_condition(form.column, *numbers));
    }

    auto direction = list_query::sort_direction(q.order);
    if (!direction) return std::move(direction).error();

    std::string where = list_query::where_clause(conditions);
    // The count and page statements share the same WHERE, so the total matches the rows paged
    // through; pages are sorted by ts and placed by limit and page_offset.
    return SwitchStatements{
        fmt::format("select count(*) from {} {}", form.table, where),
        fmt::format("select * from {} {} order by ts {} limit {} offset {}", form.table, where, *direction, q.limit,
                    list_query::page_offset(q.page, q.limit)),
    };
}

asio::awaitable<http::Response> list_area_switches(clickhouse::Client client, http::Request req) {
    // Only the form and the row type differ between the two routes.
    return list_switches<AreaSwitch>(AREA_SWITCH_FORM, std::move(client), std::move(req));
}

asio::awaitable<http::Response> list_fence_switches(clickhouse::Client client, http::Request req) {
    return list_switches<FenceSwitch>(FENCE_SWITCH_FORM, std::move(client), std::move(req));
}

}  // namespace tarnwick
