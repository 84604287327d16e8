// Shared state behind a Pool, kept alive by lent connections and the retention sweeper.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "redis/client.hpp"
#include "redis/pool.hpp"

namespace tarnwick::redis {

struct PoolWaiter;

struct PoolState : std::enable_shared_from_this<PoolState> {
    std::string uri;
    std::string prefix;
    PoolSettings settings;

    mutable std::mutex mutex;
    std::deque<std::unique_ptr<Client>> idle;  // front: the longest idle
    std::size_t open = 0;
    std::deque<std::shared_ptr<PoolWaiter>> waiters;

    // Per-field expiry support of the server: 0 not asked yet, 1 present, 2 absent.
    std::atomic<int> field_expiry{0};
    std::map<std::string, bool> swept_keys;  // key -> its earlier-named set folded in; under mutex
    bool sweeper_started = false;            // under mutex

    boost::asio::awaitable<Result<PooledConnection>> acquire();
    void give_back(std::unique_ptr<Client> client);
    // A place for a connection that was not made after all.
    void release_place();
};

}  // namespace tarnwick::redis
