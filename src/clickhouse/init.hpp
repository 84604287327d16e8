// Start-up of the storage: the ClickHouse URI setting, the readiness wait, the schema and the
// process-wide client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "clickhouse/client.hpp"

namespace tarnwick::clickhouse {

// What the ClickHouse URI setting says, once its schema options and credentials are taken out.
struct ClickHouseSetup {
    std::string client_uri;              // scheme, host, port, "/" and the other query pairs
    std::optional<std::string> cluster;  // present: the cluster form of the schema
    std::string retention_days;          // of the cluster form's shard tables
    std::string database;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
};

// Removes every pair whose key is `cluster`, `ttl` or `itv`; the others keep their order.
void strip_schema_query_keys(std::vector<std::pair<std::string, std::string>>& pairs);

// "key=value" for each pair, neither part encoded again.
std::vector<std::string> format_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Reads the URI setting; fails for a URI that does not parse, one that cannot carry
// credentials ("Failed to set username" / "Failed to set password"), a `ttl` that is not a
// positive whole number of days, an empty `cluster`, and `user` or `password` query pairs.
Result<ClickHouseSetup> clickhouse_setup_from_uri(std::string_view uri);

// Everything of the start-up step up to publication: reads the URI, waits (trying every 3 s,
// as long as it takes; a refusal of the credentials is logged as an error) until the server
// answers, runs the schema statements (a failed statement is logged and passed over) and returns
// the client with its database set.
boost::asio::awaitable<Result<Client>> connect_clickhouse(std::string_view uri);

// The start-up step: connect_clickhouse with `CONFIG().clickhouse_uri`, then publishes the
// client as CLICKHOUSE_CLIENT.
boost::asio::awaitable<Result<void>> init_clickhouse();

// The process-wide client; nullptr until init_clickhouse has published it. Users copy it.
const Client* CLICKHOUSE_CLIENT();

// Stores the client unless one is stored already; true when this one was stored.
bool publish_clickhouse_client(Client client);

}  // namespace tarnwick::clickhouse
