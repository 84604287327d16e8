// Cost of testing one compiled window, as paid per rule on every report.
#include "cron/time_window.hpp"

#include <benchmark/benchmark.h>

namespace {

// The window is compiled once outside the loop so only matches is timed, at offset 8; the
// timestamp advances 997 ms per iteration so successive calls do not all test the same instant.
void window_matches(benchmark::State& state, const char* text) {
    const tarnwick::TimeWindow window = tarnwick::TimeWindow::compile(text);
    std::int64_t ts = 1'736'150'400'000;  // 2025-01-06
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.matches(ts, 8));
        ts += 997;
    }
}

// The texts cover the empty window, the three-part form, and two cron schedules joined by a
// semicolon.
BENCHMARK_CAPTURE(window_matches, empty, "");
BENCHMARK_CAPTURE(window_matches, three_part, "08:00:00~18:00:00 12345 2025-01-01~2025-12-31");
BENCHMARK_CAPTURE(window_matches, cron_two_schedules, "* * 8-17 * * MON-FRI; 0 */5 20-23 1-15 jan-jun,dec ?");

void window_compile(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tarnwick::TimeWindow::compile("* * 8-17 * * MON-FRI; 0 */5 20-23 1-15 jan-jun,dec ?"));
}
BENCHMARK(window_compile);

}  // namespace
