// REDIS_POOL: the process-wide pool of Redis connections with the service's key prefix.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/connection.hpp"
#include "redis/resp.hpp"

namespace tarnwick::redis {

class Client;
struct PoolState;

struct PoolSettings {
    std::size_t max_connections = 0;  // 0: four per processor
    // How often the hashes with field lifetimes (hset_ex) are swept on servers without per-field
    // expiry, whether written or not.
    std::chrono::milliseconds retention_sweep_interval = std::chrono::seconds(60);
    Timeouts timeouts;
};

// A connection lent to one caller; it goes back to the pool when this is destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();

    const std::string& prefix() const;
    // The key of one of the service's hashes: prefix, ':' and the name.
    std::string key(std::string_view name) const;
    // Sends the commands in one round trip; one reply per command, server errors as values.
    boost::asio::awaitable<Result<std::vector<resp::Value>>> exec(std::span<const Command> commands);

    const std::shared_ptr<PoolState>& pool_state() const { return pool_; }

private:
    friend class Pool;
    friend struct PoolState;
    PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Client> client);
    std::shared_ptr<PoolState> pool_;
    std::unique_ptr<Client> client_;
};

class Pool {
public:
    // Examines nothing and connects nowhere: the URI is met when a connection is first made.
    Pool(std::string uri, std::string prefix, PoolSettings settings = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection (oldest first), a new one while below the limit, or else waits without
    // a time limit for one to come back. A failed attempt is returned to this caller only.
    boost::asio::awaitable<Result<PooledConnection>> get_connection();

    const std::string& prefix() const;
    // The key of one of the service's hashes: prefix, ':' and the name.
    std::string key(std::string_view name) const;
    std::size_t max_connections() const;
    std::size_t open_connections() const;  // lent, idle and being made

    std::shared_ptr<PoolState> state() const { return state_; }

private:
    std::shared_ptr<PoolState> state_;
};

// Created on first use from CONFIG's redis_uri and redis_db.
Pool& REDIS_POOL();

}  // namespace tarnwick::redis
