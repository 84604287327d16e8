// In-process API server over real back-ends.
#include "api_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "clickhouse/init.hpp"
#include "main/api_handlers.hpp"
#include "redis/pool.hpp"

namespace tarnwick::test {

// One generator, seeded once from random_device, serves every call, and its 64-bit draw is printed
// as 16 zero-padded hex digits; tag "alarm" gives "twc_alarm_" followed by 16 hex digits.
std::string fresh_database_name(std::string_view tag) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("twc_{}_{:016x}", tag, rng());
}

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The connect on a throwaway io_context sets up the database named in the URI; the client is
// declared after `ioc`, so it is destroyed first, and only the URI is kept.
std::string fresh_clickhouse_database(const std::string& clickhouse_uri, std::string_view tag) {
    std::string uri = clickhouse_uri_with_database(clickhouse_uri, fresh_database_name(tag));
    boost::asio::io_context ioc;
    auto client = run(ioc, clickhouse::connect_clickhouse(uri));
    if (!client) throw std::runtime_error("ClickHouse set-up failed: " + client.error().chain());
    return uri;
}

// Throws instead of returning a Result so that the constructor's member initializer list can call
// it.
clickhouse::Client clickhouse_client(const std::string& uri) {
    auto setup = clickhouse::clickhouse_setup_from_uri(uri);
    if (!setup) throw std::runtime_error("bad ClickHouse URI: " + setup.error().chain());
    clickhouse::Client client;
    if (auto set = client.set_url(setup->client_uri); !set) throw std::runtime_error(set.error().chain());
    client.set_user(setup->user);
    client.set_password(setup->password);
    client.set_database(setup->database);
    return client;
}

ApiServer::ApiServer(const std::string& clickhouse_uri, const std::string& redis_uri, const std::string& redis_prefix)
    : client_(clickhouse_client(clickhouse_uri)) {
    // The pool lives only in this shared_ptr and in the copies that the wrapped handlers capture,
    // so it outlives the constructor as long as those handlers do.
    auto pool = std::make_shared<redis::Pool>(redis_uri, redis_prefix);
    // This is a second client, separate from client_, so the server's io_context and ioc_ never
    // share one client.
    auto handlers = api_handlers(clickhouse_client(clickhouse_uri), *pool);
    // `pool` is captured by reference only to be copied into each new lambda; the old handler is
    // moved into the wrapper, which forwards the request unchanged.
    auto keeping_pool = [&pool](http::Handler& h) {
        h = [pool, inner = std::move(h)](http::Request req) { return inner(std::move(req)); };
    };
    keeping_pool(handlers.get_alarms);
    keeping_pool(handlers.put_alarms);
    server_ = std::make_unique<InProcessServer>(http::api_routes(std::move(handlers)));
}

ApiServer::~ApiServer() = default;

HttpReply ApiServer::get(std::string_view target) const { return http_request(port(), "GET", target); }

HttpReply ApiServer::post(std::string_view target, std::string_view json) const {
    return http_request(port(), "POST", target, {{"Content-Type", "application/json"}}, json);
}

HttpReply ApiServer::put(std::string_view target, std::string_view json) const {
    return http_request(port(), "PUT", target, {{"Content-Type", "application/json"}}, json);
}

// An ASSERT in a void helper returns only from this function; the calling test goes on, marked
// failed.
void ApiServer::execute(std::string statement) {
    auto done = run(ioc_, client_.execute(statement));
    ASSERT_TRUE(done) << statement << ": " << done.error().chain();
}

}  // namespace tarnwick::test
