// Paging figures, directions and filter conditions of the list routes.
#include "list_query/list_query.hpp"

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "clickhouse/sql.hpp"

namespace tarnwick::list_query {

namespace {

// Strips only spaces and tabs from both ends; an all-blank text becomes empty.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits with an optional leading '+', as the query's other numbers are read.
std::optional<std::uint64_t> small_decimal(std::string_view text, std::uint64_t max) {
    // Only one leading '+' is removed; everything after it is left to parse_decimal.
    if (text.starts_with('+')) text.remove_prefix(1);
    const Decimal n = parse_decimal(text, max);
    if (n.fault != DecimalFault::none) return std::nullopt;
    return n.value;
}

// lower_word must already be lower case; only ASCII A–Z in text are folded, so "ASC" matches
// "asc".
bool same_word(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

}  // namespace

// "1,,2" gives "1", "", "2"; "a," gives "a", ""; "" gives one empty piece. The pieces are views
// into text, which must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = text.find(',');
        out.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

// Zero is refused because page_offset subtracts 1 from page and total_pages divides by limit.
Result<void> check_paging(std::uint32_t page, std::uint32_t limit) {
    if (page == 0) return Error("invalid query: `page` must be at least 1");
    if (limit == 0) return Error("invalid query: `limit` must be at least 1");
    return {};
}

// Both results view string literals, not order, so they stay valid after order is gone; the error
// echoes order untrimmed.
Result<std::string_view> sort_direction(const std::optional<std::string>& order) {
    if (!order) return std::string_view("desc");
    auto word = trim_blanks(*order);
    if (same_word(word, "asc")) return std::string_view("asc");
    if (same_word(word, "desc")) return std::string_view("desc");
    return Error(fmt::format("invalid query: `order` must be asc or desc, not `{}`", *order));
}

// Stops at the first element that fails and keeps the order and any duplicates of the rest.
// Elements are trimmed before parsing.
Result<std::vector<std::uint64_t>> number_list(std::string_view key, std::string_view text, std::uint64_t max) {
    std::vector<std::uint64_t> out;
    for (auto element : split_commas(text)) {
        auto n = small_decimal(trim_blanks(element), max);
        if (!n)
            return Error(
                fmt::format("invalid query: `{}` element `{}` is not a number from 0 to {}", key, element, max));
        out.push_back(*n);
    }
    return out;
}

// An empty vector gives "column in ()"; number_list never returns one, since split_commas always
// yields at least one piece.
std::string number_in_condition(std::string_view column, const std::vector<std::uint64_t>& numbers) {
    return fmt::format("{} in ({})", column, fmt::join(numbers, ","));
}

// Unlike number_list, elements are not trimmed: " a" keeps its blank inside the literal.
std::string text_in_condition(std::string_view column, std::string_view list) {
    std::string out(column);
    out += " in (";
    bool first = true;
    for (auto element : split_commas(list)) {
        if (!first) out += ',';
        first = false;
        out += clickhouse::sql_string_literal(element);
    }
    out += ')';
    return out;
}

// Each condition must already be complete; they are joined as given, with no brackets added.
std::string where_clause(const std::vector<std::string>& conditions) {
    if (conditions.empty()) return "";
    return fmt::format("where {}", fmt::join(conditions, " and "));
}

// Widened before multiplying, so even the largest page and limit cannot overflow; page 3, limit 20
// gives 40.
std::uint64_t page_offset(std::uint32_t page, std::uint32_t limit) {
    return (static_cast<std::uint64_t>(page) - 1) * static_cast<std::uint64_t>(limit);
}

// Ceiling as (total + limit − 1) / limit in 64 bits, so a total near 2^32 cannot wrap. Total 41
// with limit 20 gives 60 / 20 = 3; total 0 gives 0.
std::uint32_t total_pages(std::uint32_t total, std::uint32_t limit) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(total) + limit - 1) / limit);
}

// A failed read passes the reader's error on unchanged.
Result<TotalCount> TotalCount::read_row(RowBinaryReader& r) {
    auto n = r.u32();
    if (!n) return std::move(n).error();
    return TotalCount{*n};
}

}  // namespace tarnwick::list_query
