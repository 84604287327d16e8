// The service's route table served in-process against a ClickHouse database of the test's own
// (schema included) and a given Redis pool: requests go over a real socket, rows to the real
// ClickHouse endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "clickhouse/client.hpp"
#include "clickhouse_endpoint.hpp"
#include "http_client.hpp"
#include "run_task.hpp"

namespace tarnwick {
namespace redis {
class Pool;
}
}  // namespace tarnwick

namespace tarnwick::test {

// "twc_<tag>_<random hex>"
std::string fresh_database_name(std::string_view tag);
std::int64_t now_millis();

// Creates a fresh database of the endpoint with the service's schema; its URI.
std::string fresh_clickhouse_database(const std::string& clickhouse_uri, std::string_view tag);
// A client on `uri` (credentials and database from the URI), as the service sets one up.
clickhouse::Client clickhouse_client(const std::string& uri);

// A client keeps idle connections bound to the io_context they were made on, so each io_context
// here gets a client of its own, released before the io_context goes.
class ApiServer {
public:
    // Serves every route with a client on `clickhouse_uri` and a pool on `redis_uri` with the key
    // prefix `redis_prefix`.
    ApiServer(const std::string& clickhouse_uri, const std::string& redis_uri, const std::string& redis_prefix);
    ~ApiServer();

    std::uint16_t port() const { return server_->port(); }

    HttpReply get(std::string_view target) const;
    // With Content-Type application/json.
    HttpReply post(std::string_view target, std::string_view json) const;
    HttpReply put(std::string_view target, std::string_view json) const;

    // Stores rows with one insert (the test's own client); fails the test on an error.
    template <clickhouse::InsertableRowType R>
    void insert(const std::vector<R>& rows) {
        auto inserter = client_.inserter<R>(R::TABLE);
        ASSERT_TRUE(inserter) << inserter.error().chain();
        for (const auto& row : rows) ASSERT_TRUE(inserter->write(row));
        auto ended = run(ioc_, inserter->end());
        ASSERT_TRUE(ended) << R::TABLE << ": " << ended.error().chain();
    }
    void execute(std::string statement);

private:
    boost::asio::io_context ioc_;
    clickhouse::Client client_;  // on ioc_ only
    // Its handlers hold the only copies of their client and pool, which go with its io_context.
    std::unique_ptr<InProcessServer> server_;
};

}  // namespace tarnwick::test
