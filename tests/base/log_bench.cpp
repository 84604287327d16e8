// What a log line costs the caller: one that the filter drops (nothing may be formatted) and one
// that is written (formatted once into the line, one write per line; written to /dev/null here).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/log.hpp"

namespace tarnwick {
namespace {

void install_once() {
    static const bool installed = [] {
        log::install(log::parse_filter("error,tarnwick::bench_on=info", nullptr), false);
        return true;
    }();
    (void)installed;
}

// Standard output goes to /dev/null while the benchmark runs.
struct Silenced {
    Silenced() : saved(::dup(1)) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Silenced() {
        ::dup2(saved, 1);
        ::close(saved);
    }
    int saved;
};

void BM_LineFilteredOut(benchmark::State& state) {
    install_once();
    std::uint64_t mac = 18446744073709;
    for (auto _ : state) {
        LOG_INFO("tarnwick::bench_off", ">>> cache_sos_btn: {}, cache_sos_fall: {}, sos_btn: {}, sos_fall: {}", mac & 1,
                 (mac >> 1) & 1, 0, 1);
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_LineFilteredOut);

void BM_LineWritten(benchmark::State& state) {
    install_once();
    Silenced silenced;
    std::uint64_t mac = 18446744073709;
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        LOG_INFO("tarnwick::bench_on", "cache payload: {} {}", mac, payload);
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_LineWritten)->Arg(60)->Arg(400);

}  // namespace
}  // namespace tarnwick
