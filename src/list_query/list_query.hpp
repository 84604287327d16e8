// What the list routes (records, area and fence changes) make of their query members: paging
// figures, sort direction and filter conditions. Client text reaches a statement only as a
// parsed number, an escaped string literal or one of the two direction keywords.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/rowbinary.hpp"
#include "list_query/paged_list.hpp"

namespace tarnwick::list_query {

// Refusals of members that read but cannot be used ("invalid query: `limit` must be at least 1").
// Answered 400 with the message as plain text.
Result<void> check_paging(std::uint32_t page, std::uint32_t limit);

// "asc" or "desc": `order` with blanks around it ignored and letter case folded; "desc" when absent.
Result<std::string_view> sort_direction(const std::optional<std::string>& order);

// The comma-separated numbers of `key`, each decimal digits with an optional leading '+', blanks
// around it ignored, and at most `max`.
Result<std::vector<std::uint64_t>> number_list(std::string_view key, std::string_view text, std::uint64_t max);

// The pieces of `text` between commas, empty ones included; without a comma, the whole text.
std::vector<std::string_view> split_commas(std::string_view text);

// "column in (1,2)"
std::string number_in_condition(std::string_view column, const std::vector<std::uint64_t>& numbers);
// "column in ('a','b')": the text split at every comma, each element kept exactly (an empty
// element is the empty text) and written as an escaped literal.
std::string text_in_condition(std::string_view column, std::string_view list);

// "" without conditions, else "where " and the conditions joined with " and ".
std::string where_clause(const std::vector<std::string>& conditions);

// (page - 1) * limit, exact; page is at least 1.
std::uint64_t page_offset(std::uint32_t page, std::uint32_t limit);
// total divided by limit, rounded up; limit is at least 1.
std::uint32_t total_pages(std::uint32_t total, std::uint32_t limit);

// The one column of a count statement read as its low 32 bits.
struct TotalCount {
    std::uint32_t count = 0;
    static constexpr std::array<std::string_view, 1> COLUMNS{"count"};
    static Result<TotalCount> read_row(RowBinaryReader& r);
};

// Runs the count statement, then the page statement, and puts the page together. Fails with the
// client's error of the first statement that fails; the page statement runs only after the count.
template <class Row>
boost::asio::awaitable<Result<PagedList<Row>>> fetch_page(const clickhouse::Client& client, std::string count_sql,
                                                          std::string page_sql, std::uint32_t page,
                                                          std::uint32_t limit) {
    auto total = co_await client.fetch_one<TotalCount>(std::move(count_sql));
    if (!total) co_return std::move(total).error();
    auto rows = co_await client.fetch_all<Row>(std::move(page_sql));
    if (!rows) co_return std::move(rows).error();
    PagedList<Row> out;
    out.items = std::move(*rows);
    out.pagination = {total->count, total_pages(total->count, limit), page, limit};
    co_return out;
}

}  // namespace tarnwick::list_query
