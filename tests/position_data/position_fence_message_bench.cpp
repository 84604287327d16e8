// Receive-task time of one message of 40 items that all change fence: the state update of each
// item against real Redis, with its change row handed to the ClickHouse writer (real endpoint).
// Also the hand-over alone. Needs TWC_TEST_REDIS_URI and TWC_TEST_CLICKHOUSE_URI (scripts/test,
// or scripts/backends start).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backends.hpp"
#include "base/clock.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse_endpoint.hpp"
#include "mqtt/mqtt_test_support.hpp"
#include "position_data/process.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "switch/insert.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
constexpr int ITEMS = 40;

PositionData item(int d, std::int64_t ts, std::uint16_t fence) {
    PositionData r;
    r.mac = 770000 + static_cast<std::uint64_t>(d);
    r.ts = ts;
    r.located_by = 1;
    r.battery = 80;
    r.area = 1;
    r.fence = fence;
    r.latitude = 31.0;
    r.longitude = 121.0;
    r.custom_data = {1.0f};
    return r;
}

void BM_FortyItemsAllChangingFence(benchmark::State& state) {
    auto redis_uri = test::backend_env("TWC_TEST_REDIS_URI");
    auto ch_uri = test::backend_env("TWC_TEST_CLICKHOUSE_URI");
    if (!redis_uri || !ch_uri) {
        state.SkipWithError("needs TWC_TEST_REDIS_URI and TWC_TEST_CLICKHOUSE_URI");
        return;
    }
    const std::string prefix = test::unique_name("twc_bench");
    test::Pool pool;
    redis::Pool redis(*redis_uri, prefix);
    auto client = wait_for(pool, clickhouse::connect_clickhouse(test::clickhouse_uri_with_database(*ch_uri, prefix)));
    if (!client) {
        state.SkipWithError(client.error().chain().c_str());
        return;
    }
    auto writers = start_switch_writers(pool.io.get_executor(), *client);
    // Argument 0: no writers (the rows are dropped unlogged), to show what Redis alone costs.
    const bool with_writers = state.range(0) != 0;
    StateStores stores{&redis, prefix + "_binding", prefix + "_user", with_writers ? writers.get() : nullptr};
    auto bound = wait_for(pool, [&]() -> asio::awaitable<Result<void>> {
        auto conn = co_await redis::get_connection(redis);
        if (!conn) co_return std::move(conn).error();
        for (int d = 0; d < ITEMS; ++d) {
            redis::Command bind{"HSET", stores.binding_table, std::to_string(770000 + d), fmt::format("user-{}", d)};
            auto r = co_await redis::run_command(*conn, std::move(bind));
            if (!r) co_return std::move(r).error();
        }
        co_return Result<void>();
    }());
    if (!bound) {
        state.SkipWithError(bound.error().chain().c_str());
        return;
    }

    // One message: its items one after another, as the receive task handles them.
    std::uint16_t fence = 1;
    auto message = [&]() -> asio::awaitable<bool> {
        const std::int64_t ts = now_millis();
        for (int d = 0; d < ITEMS; ++d) {
            auto r = co_await update_device_state(stores, item(d, ts, fence));
            if (!r) co_return false;
        }
        co_return true;
    };
    wait_for(pool, message());  // the devices' first states
    for (auto _ : state) {
        ++fence;
        if (!wait_for(pool, message())) {
            state.SkipWithError("an item failed");
            break;
        }
    }
    wait_for(pool, writers->drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    state.SetLabel(with_writers ? "40 Redis state updates + 40 fence rows handed over" : "40 Redis state updates");
}
BENCHMARK(BM_FortyItemsAllChangingFence)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hand-over alone: 40 rows encoded and queued (the writer's server is never reached).
void BM_HandOverFortyFenceRows(benchmark::State& state) {
    test::Pool pool;
    clickhouse::Client nowhere;
    (void)nowhere.set_url("http://127.0.0.1:1/");
    clickhouse::BatchLimits limits;
    limits.max_wait = std::chrono::hours(1);
    auto writers = start_switch_writers(pool.io.get_executor(), nowhere, limits);
    const std::int64_t ts = now_millis();
    for (auto _ : state) {
        for (int d = 0; d < ITEMS; ++d)
            insert_fence_switch(writers.get(),
                                FenceSwitch{fmt::format("user-{}", d), static_cast<std::uint16_t>(d), ts});
    }
}
BENCHMARK(BM_HandOverFortyFenceRows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick
