// Process entry: command line, logger, runtime, main task, exit status.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "main/async_main.hpp"
#include "main/cli.hpp"
#include "main/config.hpp"
#include "redis/connection.hpp"

namespace asio = boost::asio;
using tarnwick::Result;

namespace {
// Blocks from this size on are mapped of their own; free space beyond it at the end of the heap is
// given back.
constexpr int ALLOCATOR_KEPT = 32 * 1024 * 1024;
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // One allocator arena, fixed thresholds. A collective check reads the whole cache hash (some
    // megabytes in tens of thousands of blocks) on whichever thread its reply arrives, and frees it
    // on another: with an arena per thread, each would keep the free space of the largest reply it
    // ever held, and by default every large block given back raises the thresholds, up to 32 MB
    // mapped anew and 64 MB kept free per arena. One arena holds the space of the checks running
    // at once and hands it to the next check without faulting it in again; free space beyond
    // ALLOCATOR_KEPT at its end goes back to the system.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, ALLOCATOR_KEPT);
    mallopt(M_TRIM_THRESHOLD, ALLOCATOR_KEPT);

    if (auto status = tarnwick::parse_cli(argc, argv, std::cout, std::cerr)) return *status;
    if (!tarnwick::log::install_from_env(tarnwick::real_env)) {
        std::cerr << "Unable to install global subscriber: a logger is already installed\n";
        return 1;
    }

    // One io_context, run by one thread per core; the main thread is one of them. The main task
    // is started first, so it begins on the main thread; everything it spawns runs on the pool,
    // except the MQTT receive task, which has a single-threaded io_context of its own.
    std::optional<Result<void>> outcome;
    {
        asio::io_context ctx;
        asio::io_context receiver(1);
        auto work = asio::make_work_guard(ctx);
        auto receiver_work = asio::make_work_guard(receiver);
        asio::co_spawn(ctx, tarnwick::async_main(ctx.get_executor(), receiver.get_executor()),
                       [&](std::exception_ptr e, Result<void> r) {
                           if (e) std::rethrow_exception(e);  // a bug, not an error value
                           outcome.emplace(std::move(r));
                           work.reset();
                           ctx.stop();  // tasks still alive are dropped, not awaited
                           receiver.stop();
                       });
        std::vector<std::thread> pool;
        try {
            unsigned n = std::max(1u, std::thread::hardware_concurrency());
            for (unsigned i = 1; i < n; ++i) pool.emplace_back([&ctx] { ctx.run(); });
            pool.emplace_back([&receiver] {
                // The receive task handles one report at a time and waits for Redis most of it: a
                // reply mostly comes within this, and being woken for it costs more on a VM.
                tarnwick::redis::poll_replies_on_this_thread(std::chrono::microseconds(50));
                receiver.run();
            });
        } catch (const std::exception& e) {
            std::cerr << "Failed building the Runtime: " << e.what() << "\n";
            std::_Exit(1);
        }
        ctx.run();
        for (auto& t : pool) t.join();
        // The process-wide clients outlive the io_context, so the process ends here without
        // running destructors of tasks that were dropped.
        if (outcome && !outcome->ok()) {
            std::cerr << "Error: " << outcome->error().report() << "\n";
            std::fflush(stderr);
            std::_Exit(1);
        }
        std::fflush(stdout);
        std::_Exit(0);
    }
}
