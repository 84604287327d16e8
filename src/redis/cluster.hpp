// A connection to a Redis Cluster: one managed connection per node, commands routed by key slot,
// with MOVED, ASK, TRYAGAIN and CLUSTERDOWN handled here so callers see single-server behaviour.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/connection.hpp"
#include "redis/resp.hpp"
#include "redis/uri.hpp"

namespace tarnwick::redis {

// The key a command is routed by, or nothing for commands that name no key (MULTI, PING ...).
std::optional<std::string_view> command_key(const Command& command);

class ClusterConnection {
public:
    // Reads the slot map (CLUSTER SLOTS) from the first initial node that answers.
    // Time-outs apply to each node connection as to a single server.
    static boost::asio::awaitable<Result<std::unique_ptr<ClusterConnection>>> open(
        boost::asio::any_io_executor executor, std::vector<Endpoint> seeds, Timeouts timeouts = {});
    ~ClusterConnection();
    ClusterConnection(const ClusterConnection&) = delete;
    ClusterConnection& operator=(const ClusterConnection&) = delete;

    // Like Connection::exec. The commands are written to all their nodes before any reply is
    // read, so the call takes one round-trip time however many nodes it touches (redirections
    // and retries add more); a MULTI ... EXEC run is kept whole and goes to the node of its first key.
    boost::asio::awaitable<Result<std::vector<resp::Value>>> exec(std::span<const Command> commands);

private:
    struct Impl;
    explicit ClusterConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::redis
