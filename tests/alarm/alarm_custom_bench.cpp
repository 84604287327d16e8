// Cost of one custom rule per report: setting the four variables and walking the compiled tree.
#include <benchmark/benchmark.h>

#include "alarm/custom.hpp"

namespace {

void custom_rule(benchmark::State& state, const char* text) {
    auto compiled = tarnwick::compile_custom_alarm(text);
    if (!compiled) {
        state.SkipWithError("does not compile");
        return;
    }
    tarnwick::Position position;
    position.ts = 1'736'150'400'000;
    position.custom_data = {31.5f, 2.0f};
    position.prev_custom_data = {28.0f, 2.0f};
    position.custom_data_change_ts = {1'736'150'000'000, 0};
    for (auto _ : state) {
        auto outcome = tarnwick::evaluate_custom_alarm(**compiled, 0, position);
        benchmark::DoNotOptimize(outcome);
        position.custom_data[0] = position.custom_data[0] > 40 ? 25.0f : position.custom_data[0] + 0.5f;
    }
}

BENCHMARK_CAPTURE(custom_rule, typical, "if(curr > 30 && curr - prev > 2, 2, 0)");
BENCHMARK_CAPTURE(custom_rule, unchanged, "if(curr_ts - change_ts > 600000, 1, 0)");
BENCHMARK_CAPTURE(custom_rule, many_args, "if(max(curr, prev, 0.0, 1, 2) > 30, 3, 0)");

void custom_compile(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tarnwick::compile_custom_alarm("if(curr > 30 && curr - prev > 2, 2, 0)"));
}
BENCHMARK(custom_compile);

}  // namespace
