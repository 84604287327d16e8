// Redis server addresses: redis://[user[:password]@]host[:port][/db][?protocol=resp2|resp3].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::redis {

struct Endpoint {
    std::string host;
    std::uint16_t port = 6379;
    std::string user;      // percent-decoded; empty: the server's default user
    std::string password;  // percent-decoded; empty: no login
    std::int64_t db = 0;
    bool resp3 = false;

    std::string address() const;  // "host:port" (IPv6 hosts in brackets)
};

// One server address. TLS ("rediss") is refused: this client speaks plain TCP only.
Result<Endpoint> parse_endpoint(std::string_view text);

// The configured URI: one address for a single server, several separated by commas for the
// initial nodes of a cluster (which must agree on login, protocol and transport).
Result<std::vector<Endpoint>> parse_uri(std::string_view text);

}  // namespace tarnwick::redis
