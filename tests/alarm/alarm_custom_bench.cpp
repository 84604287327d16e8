// Cost of one custom rule per report: setting the four variables and walking the compiled tree; and
// the worst rules an operator could store (PUT /alarms takes bodies up to 2 MiB), each built to a
// text size of 64 KiB, 256 KiB and 2 MiB. A worst rule must evaluate within 1 ms of CPU time at
// 64 KiB and 50 ms at 2 MiB (in proportion between); a case over its target is reported as an
// error. bench/README.md has the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include <malloc.h>

#include <fmt/format.h>

#include "alarm/custom.hpp"

namespace {

// The allocator as the service sets it up (src/main/main.cpp): blocks below 32 MB come from the
// heap, whose free space is kept, so that a big value of one evaluation reuses the memory of the
// last instead of mapping and faulting in fresh pages every time.
const bool SERVICE_ALLOCATOR = [] {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    return true;
}();

tarnwick::Position report() {
    tarnwick::Position position;
    position.ts = 1'736'150'400'000;
    position.custom_data = {31.5f, 2.0f};
    position.prev_custom_data = {28.0f, 2.0f};
    position.custom_data_change_ts = {1'736'150'000'000, 0};
    return position;
}

void custom_rule(benchmark::State& state, const char* text) {
    auto compiled = tarnwick::compile_custom_alarm(text);
    if (!compiled) {
        state.SkipWithError("does not compile");
        return;
    }
    tarnwick::Position position = report();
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

// ---- worst rules

// Nesting levels that stay within the depth limit when each level adds `depth` nodes on the way
// down (a call without parentheses 1, a parenthesised operand 2, a call of several arguments 3).
constexpr int levels(int depth) { return (static_cast<int>(tarnwick::expr::MAX_DEPTH) - 6) / depth; }
constexpr int LEVELS = levels(1);

// `item(i)` joined with `separator` for as long as the text stays within `room` bytes.
template <class Item>
std::string list(std::size_t room, std::string_view separator, Item item) {
    std::string out;
    for (std::size_t i = 0;; ++i) {
        std::string next = item(i);
        if (out.size() + separator.size() + next.size() > room) return out;
        if (i > 0) out += separator;
        out += next;
    }
}

std::string repeated(std::size_t room, std::string_view separator, std::string_view item) {
    return list(room, separator, [&](std::size_t) { return std::string(item); });
}

std::string ints(std::size_t room, std::size_t first) {
    return list(room, ",", [&](std::size_t i) { return std::to_string(first + i); });
}

// `levels` times `open`, then the core, then `levels` times `close`; the core fills the rest of `size`.
template <class Core>
std::string nested(std::size_t size, std::string_view open, std::string_view close, int levels, Core core) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    const std::size_t used = out.size() + close.size() * static_cast<std::size_t>(levels);
    out += core(size > used ? size - used : 0);
    for (int i = 0; i < levels; ++i) out += close;
    return out;
}

std::string quoted_run(std::size_t room, std::string_view unit) {
    std::string body;
    while (body.size() + unit.size() + 2 <= room) body += unit;
    return "\"" + body + "\"";
}

using Build = std::string (*)(std::size_t size);

struct Worst {
    const char* name;
    Build build;
};

const Worst WORST[] = {
    // Membership and extremes: sorted look-ups, linear scans.
    {"contains_any_ints",
     [](std::size_t n) {
         return "contains_any((" + ints(n / 2 - 20, 0) + "),(" + ints(n / 2 - 20, 100'000'000) + "))";
     }},
    {"contains_any_long_strings",
     [](std::size_t n) {
         const std::string prefix(48, 'p');
         auto strings = [&](std::size_t room, char tag) {
             return list(room, ",", [&](std::size_t i) { return fmt::format("\"{}{}{}\"", prefix, tag, i); });
         };
         return "contains_any((" + strings(n / 2 - 20, 'a') + "),(" + strings(n / 2 - 20, 'b') + "))";
     }},
    {"contains_ints", [](std::size_t n) { return "contains((" + ints(n - 20, 0) + "),-1)"; }},
    {"max_floats", [](std::size_t n) { return "max(" + repeated(n - 10, ",", ".5") + ",1)"; }},
    {"tuple_equality", [](std::size_t n) { return "(" + ints(n / 2 - 4, 0) + ")==(" + ints(n / 2 - 4, 0) + ")"; }},
    {"string_equality", [](std::size_t n) { return quoted_run(n / 2 - 2, "a") + "==" + quoted_run(n / 2 - 2, "a"); }},
    // Nesting: every level handing a big value on, or rewriting it.
    {"nested_if_big_string",
     [](std::size_t n) {
         return nested(n, "if(true,", ",0)", levels(3), [](std::size_t room) { return quoted_run(room, "a"); });
     }},
    {"nested_calls_big_string",
     [](std::size_t n) {
         return nested(n, "str::from ", "", LEVELS, [](std::size_t room) { return quoted_run(room, "a"); });
     }},
    {"nested_case_mapping",
     [](std::size_t n) {
         return nested(n, "str::to_uppercase str::to_lowercase ", "", LEVELS / 2,
                       [](std::size_t room) { return quoted_run(room, "\u00c0\u212a"); });
     }},
    {"nested_substring",
     [](std::size_t n) {
         return nested(n, "str::substring(", ",1)", levels(3), [](std::size_t room) { return quoted_run(room, "a"); });
     }},
    {"nested_trim",
     [](std::size_t n) {
         return nested(n, "str::trim ", "", LEVELS, [](std::size_t room) { return quoted_run(room, " a"); });
     }},
    {"concatenation_right_deep",
     [](std::size_t n) {
         return nested(n, "\"x\"+(", ")", levels(2), [](std::size_t room) { return quoted_run(room, "a"); });
     }},
    {"concatenation_left_deep", [](std::size_t n) { return repeated(n, "+", quoted_run(n / LEVELS - 1, "a")); }},
    {"str_from_quote_doubling",
     [](std::size_t n) {
         return nested(n, "str::from(", ",0)", levels(3), [](std::size_t room) { return quoted_run(room, "\\\""); });
     }},
    {"str_from_floats", [](std::size_t n) { return "str::from(" + repeated(n - 12, ",", "9e15") + ")"; }},
    // Numbers: the slowest library calls, one per few bytes.
    {"float_remainders", [](std::size_t n) { return repeated(n, ",", "1e308%3"); }},
    {"math_calls",
     [](std::size_t n) {
         const char* calls[] = {"math::sin 1e300", "math::cos 1e22",    "math::tan 1e300", "math::cbrt 5e-324",
                                "math::ln 5e-324", "math::acosh 1e300", ".7^.3",           "math::exp 700"};
         return list(n, ",", [&](std::size_t i) { return std::string(calls[i % std::size(calls)]); });
     }},
    {"float_formatting", [](std::size_t n) { return repeated(n, ",", "str::from .1"); }},
    // Many small nodes.
    {"negations", [](std::size_t n) { return repeated(n, ",", "-1"); }},
    {"not_chains", [](std::size_t n) { return repeated(n, ",", std::string(LEVELS - 3, '!') + "true"); }},
    {"variables", [](std::size_t n) { return repeated(n, ",", "change_ts"); }},
    {"operator_chains",
     [](std::size_t n) {
         std::string chain = "1";
         for (int i = 0; i < LEVELS - 4; ++i) chain += i % 2 == 0 ? "*1" : "+1";
         return repeated(n, ";", chain);
     }},
    // Runs of one precedence level as long as the text: one level of nesting, folded in a loop.
    {"sum_chain", [](std::size_t n) { return repeated(n, "+", "1"); }},
    {"concatenation_chain", [](std::size_t n) { return repeated(n, "+", "\"a\""); }},
    {"alternatives",
     [](std::size_t n) { return list(n, "||", [](std::size_t i) { return fmt::format("curr=={}", i); }); }},
    // Errors quoting a big value, once per report into the log.
    {"error_over_big_tuple", [](std::size_t n) { return "if(" + ints(n - 10, 0) + ")"; }},
    {"error_over_long_name", [](std::size_t n) { return std::string(n, 'v'); }},
};

constexpr std::size_t SIZES[] = {64 * 1024, 256 * 1024, 2 * 1024 * 1024};

// CPU time of this thread: on a shared machine the wall time of one evaluation includes the
// time the thread waited for a core.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double target_ms(std::size_t size) {
    if (size <= 64 * 1024) return 1.0;
    if (size <= 256 * 1024) return 50.0 * static_cast<double>(size) / (2 * 1024 * 1024);
    return 50.0;
}

void worst_rule(benchmark::State& state, const Worst& worst, std::size_t size) {
    const std::string text = worst.build(size);
    auto compiled = tarnwick::compile_custom_alarm(text);
    if (!compiled) {
        state.SkipWithError(("does not compile: " + compiled.error().message).c_str());
        return;
    }
    const tarnwick::Position position = report();
    std::string outcome;
    double total_ms = 0;
    for (auto _ : state) {
        const double start = thread_cpu_ms();
        auto result = tarnwick::evaluate_custom_alarm(**compiled, 0, position);
        total_ms += thread_cpu_ms() - start;
        if (outcome.empty()) outcome = result ? fmt::format("result {}", result->result) : result.error().message;
        benchmark::DoNotOptimize(result);
    }
    const double mean_ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ns_per_byte"] = mean_ms * 1e6 / static_cast<double>(text.size());
    state.counters["message_bytes"] = static_cast<double>(outcome.size());
    state.SetLabel(outcome.substr(0, 60));
    if (mean_ms > target_ms(size))
        state.SkipWithError(fmt::format("{:.3f} ms, over the target of {} ms", mean_ms, target_ms(size)).c_str());
}

void worst_compile(benchmark::State& state, const Worst& worst, std::size_t size) {
    const std::string text = worst.build(size);
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::compile_custom_alarm(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

const bool REGISTERED = [] {
    for (const Worst& worst : WORST) {
        for (std::size_t size : SIZES) {
            benchmark::RegisterBenchmark(fmt::format("worst_rule/{}/{}KiB", worst.name, size / 1024).c_str(),
                                         worst_rule, worst, size)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(fmt::format("worst_compile/{}/{}KiB", worst.name, size / 1024).c_str(),
                                         worst_compile, worst, size)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
