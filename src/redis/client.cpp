// Choice between one server and a cluster, made once per connection from the URI.
#include "redis/client.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/log.hpp"
#include "redis/cluster.hpp"
#include "redis/uri.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::redis";

}  // namespace

Client::~Client() = default;

// A URI with one address gets a plain connection, and one with several a cluster connection. A
// failed connect returns the error and discards the half-built client, so a returned client always
// holds exactly one of the two.
asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(asio::any_io_executor executor, std::string_view uri,
                                                                 Timeouts timeouts) {
    auto endpoints = parse_uri(uri);
    if (!endpoints) {
        // A rejected URI fails every attempt until the service restarts with another one.
        LOG_ERROR(LOG, "{}", endpoints.error().chain());
        co_return std::move(endpoints).error();
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Client> client(new Client());
    // Records the executor's execution context, which home() hands out to tell which threads
    // complete this client's socket work.
    client->home_ = &asio::query(executor, asio::execution::context);
    if (endpoints->size() == 1) {
        auto c = co_await Connection::open(executor, std::move(endpoints->front()), timeouts);
        if (!c) co_return std::move(c).error();
        client->single_ = std::move(*c);
    } else {
        // ClusterConnection::open reads the slot map before returning, so a cluster whose map
        // cannot be read fails here.
        auto c = co_await ClusterConnection::open(executor, std::move(*endpoints), timeouts);
        if (!c) co_return std::move(c).error();
        client->cluster_ = std::move(*c);
    }
    co_return client;
}

asio::awaitable<Result<std::vector<resp::Value>>> Client::exec(std::span<const Command> commands) {
    // Dispatch relies on connect having set exactly one of the two members.
    if (cluster_) co_return co_await cluster_->exec(commands);
    co_return co_await single_->exec(commands);
}

}  // namespace tarnwick::redis
