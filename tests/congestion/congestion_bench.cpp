// CPU cost of the congestion grouping alone over generated coordinates laid out like the cache of
// alarm_collective_bench: 9 in 10 spread over about 1 km by 1 km, 1 in 10 in 7 crowds a few metres
// across (about 700 each at 50,000). Windows of 3 m; a minimum group size of 5000 (no crowd reaches
// it) and of 5 (every crowd does).
//   congestion_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "congestion/congestion.hpp"

namespace tarnwick::congestion {
namespace {

std::vector<Coordinates> generated_places(std::size_t count) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> spread(-0.005, 0.005);
    std::uniform_real_distribution<double> crowd(-0.00002, 0.00002);
    std::vector<Coordinates> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bool crowded = i % 10 == 0;
        const double centre = 0.001 * static_cast<double>(i % 7);
        const double latitude = 31.23 + (crowded ? centre + crowd(rng) : spread(rng));
        const double longitude = 121.47 + (crowded ? centre + crowd(rng) : spread(rng));
        out.push_back(Coordinates{latitude, longitude});
    }
    return out;
}

// Arguments: the number of places and the minimum group size.
void BM_FindCongestionGroups(benchmark::State& state) {
    const auto places = generated_places(static_cast<std::size_t>(state.range(0)));
    const auto min_group_size = static_cast<std::uint64_t>(state.range(1));
    std::size_t groups = 0;
    for (auto _ : state) {
        auto found = find_congestion_groups(places, min_group_size, 3.0);
        groups = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_FindCongestionGroups)
    ->Args({10000, 5000})
    ->Args({50000, 5000})
    ->Args({10000, 5})
    ->Args({50000, 5})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::congestion
