// What a pooled connection is: a single-server connection or a cluster connection, chosen by
// whether the configured URI lists one address or several.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/connection.hpp"
#include "redis/resp.hpp"

namespace tarnwick::redis {

class ClusterConnection;

class Client {
public:
    // Parses the URI (split at commas) and connects; every failure is this attempt's error.
    static boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect(boost::asio::any_io_executor executor,
                                                                           std::string_view uri,
                                                                           Timeouts timeouts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    boost::asio::awaitable<Result<std::vector<resp::Value>>> exec(std::span<const Command> commands);
    // The execution context whose threads complete this client's socket operations.
    const void* home() const { return home_; }

private:
    Client() = default;
    const void* home_ = nullptr;
    std::unique_ptr<Connection> single_;
    std::unique_ptr<ClusterConnection> cluster_;
};

}  // namespace tarnwick::redis
