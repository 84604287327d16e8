// Start-up sequence of the service: ClickHouse, rules from Redis, MQTT, then HTTP for good.
#include "main/async_main.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alarm/reload.hpp"
#include "base/log.hpp"
#include "clickhouse/init.hpp"
#include "http/start.hpp"
#include "main/api_handlers.hpp"
#include "main/config.hpp"
#include "main/shutdown.hpp"
#include "mqtt/setup.hpp"
#include "position_data/cache_payload.hpp"
#include "position_data/process.hpp"
#include "record/insert.hpp"
#include "redis/pool.hpp"
#include "redis/retention.hpp"
#include "switch/insert.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The rule load from Redis reports under the Redis target.
constexpr const char* REDIS_LOG = "tarnwick::redis";
constexpr auto RULE_LOAD_RETRY = std::chrono::seconds(5);

// A service that came up while Redis was away must not stay without rules until an operator
// happens to replace them: the start-up load is tried again until one succeeds.
asio::awaitable<void> retry_rule_load() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        pause.expires_after(RULE_LOAD_RETRY);
        co_await pause.async_wait(asio::use_awaitable);
        if ((co_await reload_alarm_settings()).ok()) {
            LOG_INFO(REDIS_LOG, "Alarm settings loaded");
            co_return;
        }
    }
}

// Outside the coroutine: GCC 12 cannot build an initializer list in one.
std::vector<std::string> hashes_with_lifetimes() { return {std::string(STATE_CACHE)}; }

}  // namespace

asio::awaitable<Result<void>> async_main(asio::any_io_executor workers, asio::any_io_executor receiver) {
    end_on_termination_signals(workers);
    if (auto ready = co_await clickhouse::init_clickhouse(); !ready.ok()) co_return std::move(ready).error();
    start_service_switch_writers(workers);
    start_alarm_record_writer(workers);

    LOG_INFO(REDIS_LOG, "Initializing Redis...");
    // Before anything reads the device states: states that ran out while the service was stopped
    // are gone before the first report and the first collective check. With Redis away the
    // start-up goes on; the sweep is tried again within 5 s, and a collective check sweeps
    // before it reads anyway.
    if (auto swept = co_await redis::start_retention_sweep(redis::REDIS_POOL(), hashes_with_lifetimes()); !swept.ok())
        LOG_ERROR(REDIS_LOG, "Expired device states not swept at start-up: {}", swept.error().chain());
    if (auto loaded = co_await reload_alarm_settings(); !loaded.ok()) {
        LOG_ERROR(REDIS_LOG, "Alarm settings not loaded, trying again every {} s: {}", RULE_LOAD_RETRY.count(),
                  loaded.error().chain());
        asio::co_spawn(workers, retry_rule_load(), asio::detached);
    }
    LOG_INFO(REDIS_LOG, "Redis initialized");

    mqtt::setup_mqtt(std::move(receiver), CONFIG().mqtt_uri, handle_position_message);

    // The ClickHouse step above published the client; the server starts only after it.
    auto handlers = api_handlers(*clickhouse::CLICKHOUSE_CLIENT(), redis::REDIS_POOL());
    co_return co_await http::http_server_start(std::move(handlers), CONFIG().http_port, workers);
}

}  // namespace tarnwick
