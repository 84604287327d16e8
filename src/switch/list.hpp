// The history routes of area and fence changes: GET /area-switches and GET /fence-switches,
// filtered by time range, user and area (fence) numbers, one page at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "clickhouse/client.hpp"
#include "http/request.hpp"

namespace tarnwick {

// The query string of both routes; `numbers` is read from the route's own list key.
struct SwitchQuery {
    std::uint32_t page = 0;
    std::uint32_t limit = 0;
    std::optional<std::string> user_id;
    std::optional<std::string> numbers;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::string> order;
};

// What tells the two routes apart.
struct SwitchForm {
    std::string_view list_key;  // "areas" / "fences"
    std::string_view table;     // "area_switches" / "fence_switches"
    std::string_view column;    // "area" / "fence"
};
inline constexpr SwitchForm AREA_SWITCH_FORM{"areas", "area_switches", "area"};
inline constexpr SwitchForm FENCE_SWITCH_FORM{"fences", "fence_switches", "fence"};

struct SwitchStatements {
    std::string count;
    std::string page;
};
// Fails with the 400 text of the first member that cannot be used.
Result<SwitchStatements> switch_statements(const SwitchForm& form, const SwitchQuery& query);

boost::asio::awaitable<http::Response> list_area_switches(clickhouse::Client client, http::Request req);
boost::asio::awaitable<http::Response> list_fence_switches(clickhouse::Client client, http::Request req);

}  // namespace tarnwick
