// The ClickHouse start-up step and the process-wide client it publishes.
#include "clickhouse/init.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "clickhouse/schema.hpp"
#include "main/config.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace tarnwick::clickhouse {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::clickhouse";
constexpr auto READY_PAUSE = std::chrono::seconds(3);
constexpr const char* DEFAULT_DATABASE = "tarnvale";
constexpr const char* DEFAULT_TTL_DAYS = "30";

std::atomic<const Client*> SHARED_CLIENT{nullptr};

// An optional name as the log line shows it: None, or Some("name") with quotes, backslashes
// and control characters escaped.
std::string optional_debug(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
                else out.push_back(c);
        }
    }
    return out + "\")";
}

bool has_control_byte(std::string_view v) {
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// A retention must be a positive whole number of days: it is written into the shard tables'
// TTL clause, where any other text would change the statement.
Result<std::string> retention_days(std::string_view ttl) {
    std::uint64_t days = 0;
    auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), days);
    if (ttl.empty() || ec != std::errc() || end != ttl.data() + ttl.size() || days == 0)
        return Error(
            fmt::format("invalid ttl `{}` in the ClickHouse URI: expected a positive whole number of days", ttl));
    return std::to_string(days);
}

// The server's exception codes for a refused login: authentication failed, and the older
// unknown user and wrong password.
bool is_credentials_refusal(const Error& error) {
    for (std::string_view code : {"Code: 516.", "Code: 192.", "Code: 193."})
        if (error.message.find(code) != std::string::npos) return true;
    return false;
}

}  // namespace

void strip_schema_query_keys(std::vector<std::pair<std::string, std::string>>& pairs) {
    std::erase_if(pairs, [](const auto& p) { return p.first == "cluster" || p.first == "ttl" || p.first == "itv"; });
}

std::vector<std::string> format_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [k, v] : pairs) out.push_back(k + "=" + v);
    return out;
}

Result<ClickHouseSetup> clickhouse_setup_from_uri(std::string_view uri) {
    auto parsed = url::Url::parse(uri);
    if (!parsed) return std::move(parsed).error();
    url::Url u = std::move(*parsed);
    ClickHouseSetup setup;

    auto pairs = url::parse_form_urlencoded(u.query().value_or(""));
    std::optional<std::string> ttl;
    for (const auto& [k, v] : pairs) {
        if (k == "cluster" && !setup.cluster) setup.cluster = v;
        if (k == "ttl" && !ttl) ttl = v;
        // Credentials in the query would be logged with the URI and never used.
        if (k == "user" || k == "password")
            return Error(
                "the ClickHouse URI carries `user` or `password` in its query; give the credentials "
                "before the host instead (http://user:password@host:port/database)");
    }
    // ON CLUSTER with no name fails every schema statement.
    if (setup.cluster && setup.cluster->empty())
        return Error("the ClickHouse URI has an empty `cluster`: name the cluster or leave the key out");
    auto days = retention_days(ttl.value_or(DEFAULT_TTL_DAYS));
    if (!days) return std::move(days).error();
    setup.retention_days = std::move(*days);

    strip_schema_query_keys(pairs);
    if (pairs.empty()) {
        u.set_query(std::nullopt);
    } else {
        std::string query;
        for (const auto& piece : format_query_pairs(pairs)) {
            if (!query.empty()) query += '&';
            query += piece;
        }
        u.set_query(query);
    }

    std::string path = u.path();
    auto first = path.find_first_not_of('/');
    setup.database = first == std::string::npos ? DEFAULT_DATABASE : path.substr(first);
    u.set_path("");

    setup.user = url::percent_decode(u.username());
    setup.password = url::percent_decode(u.password());
    if (!u.set_username("")) return Error("Failed to set username");
    if (!u.set_password("")) return Error("Failed to set password");
    // Credentials travel in request headers, which cannot carry line breaks.
    if (has_control_byte(setup.user) || has_control_byte(setup.password))
        return Error("the user name or password of the ClickHouse URI holds a control character");
    setup.client_uri = u.href();
    return setup;
}

asio::awaitable<Result<Client>> connect_clickhouse(std::string_view uri) {
    auto setup = clickhouse_setup_from_uri(uri);
    if (!setup) co_return std::move(setup).error();
    LOG_INFO(LOG, "Connecting to ClickHouse at {} with cluster {} and db {}", setup->client_uri,
             optional_debug(setup->cluster), setup->database);

    Client client;
    if (auto set = client.set_url(setup->client_uri); !set) co_return std::move(set).error();
    client.set_user(setup->user);
    client.set_password(setup->password);

    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto ready = co_await client.execute("select 0");
        if (ready) break;
        // A refusal of the credentials needs the operator, so it is not left to the debug level;
        // the server may be set right meanwhile, so the wait goes on.
        if (is_credentials_refusal(ready.error()))
            LOG_ERROR(LOG, "ClickHouse refused the credentials, trying again every 3 s: {}", ready.error().message);
        else LOG_DEBUG(LOG, "Waiting for ClickHouse to be ready: {}", ready.error().message);
        pause.expires_after(READY_PAUSE);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    for (auto& statement : schema_statements(setup->database, setup->cluster, setup->retention_days)) {
        LOG_DEBUG(LOG, "Executing: {}", statement);
        auto done = co_await client.execute(statement);
        if (done) LOG_DEBUG(LOG, "Executed successfully");
        else LOG_ERROR(LOG, "Failed to execute: {}", done.error().message);
    }

    client.set_database(setup->database);
    if (setup->cluster) client.set_cluster(*setup->cluster);
    co_return client;
}

asio::awaitable<Result<void>> init_clickhouse() {
    auto client = co_await connect_clickhouse(CONFIG().clickhouse_uri);
    if (!client) co_return std::move(client).error();
    publish_clickhouse_client(std::move(*client));
    LOG_INFO(LOG, "ClickHouse initialized successfully");
    co_return Result<void>();
}

const Client* CLICKHOUSE_CLIENT() { return SHARED_CLIENT.load(std::memory_order_acquire); }

bool publish_clickhouse_client(Client client) {
    auto fresh = std::make_unique<Client>(std::move(client));
    const Client* expected = nullptr;
    if (!SHARED_CLIENT.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
    fresh.release();  // lives for the rest of the process
    return true;
}

}  // namespace tarnwick::clickhouse
