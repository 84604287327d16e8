// Round trips through the pool against a real server (TWC_TEST_REDIS_URI), next to the
// server's own benchmark tool with one client on the same server, and pipelined vs sequential.
//   redis_bench --benchmark_counters_tabular=true
// Compare the "us_per_op" counters: ours over the tool's should stay within 10 %; and
// "us_per_4": pipelined 4 should take at most a third of 4 sequential round trips.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backends.hpp"
#include "process.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace tarnwick::redis;

std::optional<std::string> server_uri() { return test::backend_env("TWC_TEST_REDIS_URI"); }

// Runs `body` (a coroutine over the benchmark state) on one io_context thread.
template <class F>
void run_bench(benchmark::State& state, F body) {
    auto uri = server_uri();
    if (!uri) {
        state.SkipWithError("TWC_TEST_REDIS_URI is not set");
        return;
    }
    asio::io_context io;
    {
        Pool pool(*uri, "bench");
        bool failed = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto conn = co_await pool.get_connection();
                if (!conn.ok()) {
                    failed = true;
                    co_return;
                }
                Result<void> seeded = co_await hset(*conn, std::string_view("h"), std::string_view("f"),
                                                    std::string_view("some value of a position"));
                if (!seeded.ok()) {
                    failed = true;
                    co_return;
                }
                co_await body(state, pool, *conn);
            },
            asio::detached);
        io.run();
        if (failed) state.SkipWithError("no Redis connection");
    }
}

// Microseconds per iteration (Google Benchmark prints the inverted rate with an "s" suffix).
void set_us_per(benchmark::State& state, const char* name) {
    state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PoolHget(benchmark::State& state) {
    run_bench(state, [](benchmark::State& s, Pool& pool, PooledConnection&) -> asio::awaitable<void> {
        for (auto _ : s) {
            auto v = co_await hget(pool, "h", "f");  // takes and returns a pooled connection each time
            if (!v.ok()) s.SkipWithError(v.error().chain().c_str());
        }
        set_us_per(s, "us_per_op");
    });
}

void BM_PoolHset(benchmark::State& state) {
    run_bench(state, [](benchmark::State& s, Pool& pool, PooledConnection&) -> asio::awaitable<void> {
        for (auto _ : s) {
            auto v = co_await hset(pool, "h", "f", "some value of a position");
            if (!v.ok()) s.SkipWithError(v.error().chain().c_str());
        }
        set_us_per(s, "us_per_op");
    });
}

void BM_Sequential4(benchmark::State& state) {
    run_bench(state, [](benchmark::State& s, Pool&, PooledConnection& conn) -> asio::awaitable<void> {
        for (auto _ : s) {
            for (int i = 0; i < 4; ++i) {
                auto v = co_await hget(conn, "h", "f");
                if (!v.ok()) s.SkipWithError(v.error().chain().c_str());
            }
        }
        set_us_per(s, "us_per_4");
    });
}

void BM_Pipelined4(benchmark::State& state) {
    run_bench(state, [](benchmark::State& s, Pool&, PooledConnection& conn) -> asio::awaitable<void> {
        std::vector<Command> four(4, hget_command(conn, "h", "f"));
        for (auto _ : s) {
            auto v = co_await pipeline(conn, four);
            if (!v.ok()) s.SkipWithError(v.error().chain().c_str());
        }
        set_us_per(s, "us_per_4");
    });
}

// The server's own tool, one client, the same commands, in the same run.
void BM_ServerToolOneClient(benchmark::State& state, const char* command) {
    auto uri = server_uri();
    if (!uri) {
        state.SkipWithError("TWC_TEST_REDIS_URI is not set");
        return;
    }
    auto colon = uri->rfind(':');
    std::string port = uri->substr(colon + 1);
    std::string host = uri->substr(std::string("redis://").size(), colon - std::string("redis://").size());
    double rps = 0;
    for (auto _ : state) {
        std::vector<std::string> argv{"redis-benchmark", "-h", host, "-p", port, "-c", "1", "-n", "20000", "--csv"};
        std::string cmd = command;
        for (std::size_t at = 0; at != std::string::npos;) {
            auto sp = cmd.find(' ', at);
            argv.push_back(cmd.substr(at, sp == std::string::npos ? sp : sp - at));
            at = sp == std::string::npos ? sp : sp + 1;
        }
        auto out = test::run(argv);
        // CSV: "test","rps",... then one line per test
        auto line = out.out.find('\n');
        if (out.status != 0 || line == std::string::npos) {
            state.SkipWithError(("redis-benchmark failed: " + out.err).c_str());
            return;
        }
        auto second = out.out.substr(line + 1);
        auto first_comma = second.find(',');
        if (first_comma == std::string::npos) {
            state.SkipWithError("unexpected redis-benchmark output");
            return;
        }
        auto field = second.substr(first_comma + 1);
        if (!field.empty() && field.front() == '"') field.erase(0, 1);
        rps = std::stod(field);
    }
    state.counters["us_per_op"] = rps > 0 ? 1e6 / rps : 0;
}

BENCHMARK(BM_PoolHget)->UseRealTime();
BENCHMARK(BM_PoolHset)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerToolOneClient, hget, "HGET bench:h f")->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerToolOneClient, hset, "HSET bench:h f value")->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sequential4)->UseRealTime();
BENCHMARK(BM_Pipelined4)->UseRealTime();

}  // namespace
