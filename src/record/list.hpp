// The read routes of alarm records: GET /records (filtered pages) and GET /records/:record_id (a
// record's actions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "http/request.hpp"

namespace tarnwick {

// The query string of GET /records.
struct RecordsQuery {
    std::uint32_t page = 0;
    std::uint32_t limit = 0;
    std::optional<std::string> levels;
    std::optional<std::string> alarm_ids;
    std::optional<std::string> statuses;
    std::optional<std::string> fences;
    std::optional<std::string> areas;
    std::optional<std::string> order;
};

// The two statements of one page: the count, then the page itself. Fails with the 400 text of
// the first member that cannot be used.
struct RecordsStatements {
    std::string count;
    std::string page;
};
Result<RecordsStatements> records_statements(const RecordsQuery& query);

boost::asio::awaitable<http::Response> list_records(clickhouse::Client client, http::Request req);

// The record's actions, newest first; [] for a record without actions or an unknown id.
boost::asio::awaitable<http::Response> list_record_actions(clickhouse::Client client, http::Request req);

}  // namespace tarnwick
