// CPU cost of one collective check over a generated cache of 10,000 devices: HGETALL, reading every
// cached position, filtering and congestion grouping (publication replaced by a counter). Measured
// as process CPU time, so the work on the grouping pool counts; it should stay within 15 ms. The
// parts alone: the HGETALL, the evaluation (skimmed, and with every value read in full) and the skim.
//   alarm_collective_bench            (TWC_TEST_REDIS_URI, or a Redis server of its own)
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alarm/collective_task.hpp"
#include "backends.hpp"
#include "json/json.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

constexpr std::size_t DEVICES = 10000;

// Workers spread over about 1 km by 1 km in 20 fences and 8 areas, a tenth of them crowded around
// a few meeting points; full custom-data lists, as the cache holds them in the field.
std::vector<Position> generated_cache() {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> spread(-0.005, 0.005);
    std::uniform_real_distribution<double> crowd(-0.00002, 0.00002);
    std::uniform_int_distribution<int> small(0, 19);
    std::vector<Position> out;
    for (std::size_t i = 0; i < DEVICES; ++i) {
        Position p;
        p.mac = 100000000 + i;
        p.user = "user-" + std::to_string(i);
        p.group = "group-" + std::to_string(i % 12);
        p.ts = 1'700'000'000'000 + static_cast<std::int64_t>(i);
        p.located_by = 2;
        const bool crowded = i % 10 == 0;
        p.latitude = 31.23 + (crowded ? 0.001 * (i % 7) + crowd(rng) : spread(rng));
        p.longitude = 121.47 + (crowded ? 0.001 * (i % 7) + crowd(rng) : spread(rng));
        p.height = 12.5f;
        p.area = static_cast<std::uint16_t>(i % 8);
        p.fence = static_cast<std::uint16_t>(small(rng));
        p.battery = 80;
        p.prev_area = 1;
        p.prev_fence = 2;
        p.area_change_ts = p.ts - 60000;
        p.fence_change_ts = p.ts - 30000;
        p.prev_battery = 81;
        p.custom_data = {36.6f, 71.0f, 0.25f, 1013.2f};
        p.prev_custom_data = {36.5f, 70.0f, 0.25f, 1013.0f};
        p.custom_data_change_ts = {p.ts, p.ts, p.ts - 5000, p.ts};
        out.push_back(std::move(p));
    }
    return out;
}

// Groups of at least 5 workers within 3 m in any fence: every cached position passes the filter.
CollectiveAlarm all_fences_congestion() {
    std::vector<std::uint16_t> all_fences;
    for (std::uint16_t f = 0; f < 20; ++f) all_fences.push_back(f);
    return collective::FenceCongestion{
        all_fences, AlarmLevels{LevelBounds{5, std::nullopt}, std::nullopt, std::nullopt, std::nullopt}, 3.0};
}

// A Redis server (the test one, or one of its own) whose cache hash holds generated_cache(), and
// a way to run one coroutine to its end.
struct SeededCache {
    std::unique_ptr<test::PrivateBackend> own;
    asio::io_context io;
    std::unique_ptr<redis::Pool> pool;

    // False, with the benchmark skipped, when the cache could not be written.
    bool seed(benchmark::State& state, const char* prefix) {
        std::optional<std::string> uri = test::backend_env("TWC_TEST_REDIS_URI");
        if (!uri) {
            own = std::make_unique<test::PrivateBackend>("redis");
            uri = own->get("TWC_TEST_REDIS_URI");
        }
        pool = std::make_unique<redis::Pool>(*uri, prefix);
        auto seeded = run([&]() -> asio::awaitable<Result<void>> {
            redis::FieldValues pairs;
            for (const auto& p : generated_cache()) pairs.emplace_back(std::to_string(p.mac), json::to_json(p));
            co_return co_await redis::replace_hash(*pool, "cache", pairs);
        });
        if (!seeded.ok()) state.SkipWithError(seeded.error().chain().c_str());
        return seeded.ok();
    }

    template <class Make>
    Result<void> run(Make make) {
        std::optional<Result<void>> out;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
        io.restart();
        io.run();
        return std::move(*out);
    }

    ~SeededCache() {
        if (pool) [[maybe_unused]]
            auto removed = run([&]() { return redis::del(*pool, "cache"); });
    }
};

void BM_CollectiveCheck10000(benchmark::State& state) {
    SeededCache cache;
    if (!cache.seed(state, "twc_collective_bench")) return;
    std::atomic<std::size_t> published{0};
    CollectiveTaskEnv env;
    env.pool = cache.pool.get();
    env.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
    env.publish = [&published](AlarmEvent, std::int64_t) -> asio::awaitable<Result<void>> {
        ++published;
        co_return Result<void>();
    };
    const CollectiveTaskRule rule{"bench", "", std::nullopt, all_fences_congestion(), 60000, 1000};
    const TimeWindow window = TimeWindow::compile(rule.cron);
    for (auto _ : state) {
        auto checked = cache.run([&]() { return check_collective_alarm(rule, window, env); });
        if (!checked.ok()) state.SkipWithError(checked.error().chain().c_str());
    }
    state.counters["alarms_per_check"] =
        benchmark::Counter(static_cast<double>(published.load()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CollectiveCheck10000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The floor under a check: the HGETALL of the same cache alone.
void BM_ReadCache10000(benchmark::State& state) {
    SeededCache cache;
    if (!cache.seed(state, "twc_collective_bench_read")) return;
    for (auto _ : state) {
        auto read = cache.run([&]() -> asio::awaitable<Result<void>> {
            auto pairs = co_await redis::hgetall(*cache.pool, "cache");
            if (!pairs) co_return std::move(pairs).error();
            co_return Result<void>();
        });
        if (!read.ok()) state.SkipWithError(read.error().chain().c_str());
    }
}
BENCHMARK(BM_ReadCache10000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The parts without Redis: reading the values and grouping, on the calling thread.
void BM_ReadAndGroup10000(benchmark::State& state) {
    redis::FieldValues pairs;
    for (const auto& p : generated_cache()) pairs.emplace_back(std::to_string(p.mac), json::to_json(p));
    const CollectiveAlarm condition = all_fences_congestion();
    for (auto _ : state) {
        auto alarms = evaluate_cached_values(condition, std::nullopt, pairs);
        benchmark::DoNotOptimize(alarms);
    }
}
BENCHMARK(BM_ReadAndGroup10000)->Unit(benchmark::kMillisecond);

// The same with every value read in full first, as the reference evaluation does.
void BM_FullReadAndGroup10000(benchmark::State& state) {
    redis::FieldValues pairs;
    for (const auto& p : generated_cache()) pairs.emplace_back(std::to_string(p.mac), json::to_json(p));
    for (auto _ : state) {
        auto alarms = evaluate_collective_alarm(all_fences_congestion(), std::nullopt, *load_cached_positions(pairs));
        benchmark::DoNotOptimize(alarms);
    }
}
BENCHMARK(BM_FullReadAndGroup10000)->Unit(benchmark::kMillisecond);

// The skim of every value alone: a FenceInside over a fence nobody is in.
void BM_SkimOnly10000(benchmark::State& state) {
    redis::FieldValues pairs;
    for (const auto& p : generated_cache()) pairs.emplace_back(std::to_string(p.mac), json::to_json(p));
    const CollectiveAlarm condition = collective::FenceInside{
        999, AlarmLevels{LevelBounds{5, std::nullopt}, std::nullopt, std::nullopt, std::nullopt}};
    for (auto _ : state) {
        auto alarms = evaluate_cached_values(condition, std::nullopt, pairs);
        benchmark::DoNotOptimize(alarms);
    }
}
BENCHMARK(BM_SkimOnly10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
