// GET /count: how many records carry each value of the requested dimensions (status, level,
// alarm rule, area, fence), counted by one grouping-sets statement over the latest versions; and
// GET /count/pending.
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
#include "http/request.hpp"

namespace tarnwick {

struct CountQuery {
    std::optional<std::string> fields;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// The dimensions in their fixed order; only these texts ever enter the statement as names.
inline constexpr std::array<std::string_view, 5> COUNT_DIMENSIONS{"status", "level", "alarm_id", "area", "fence"};

// The dimensions of a `fields` value (absent: all): any piece "all" gives the fixed list; else every
// piece must be a dimension name (repetitions kept). The names returned are the fixed list's own.
Result<std::vector<std::string_view>> count_dimensions(const std::optional<std::string>& fields);

std::string grouping_label_fragment(std::string_view dimension);  // GROUPING(d) = 0, 'd'
std::string grouping_value_fragment(std::string_view dimension);  // GROUPING(d) = 0, toString(d)
std::string grouping_set_fragment(std::string_view dimension);    // (d)

// The statistics statement over the dimensions and the optional inclusive creation-time bounds.
std::string count_statement(const std::vector<std::string_view>& dimensions, std::optional<std::int64_t> start,
                            std::optional<std::int64_t> end);

boost::asio::awaitable<http::Response> count_records(clickhouse::Client client, http::Request req);

inline constexpr const char* PENDING_COUNT_STATEMENT =
    "select count(*) as count from alarm_records final where status = 'pending'";

boost::asio::awaitable<http::Response> count_pending_records(clickhouse::Client client, http::Request req);

}  // namespace tarnwick
