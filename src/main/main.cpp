// Process entry: command line, logger, runtime, main task, exit status.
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

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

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
