// Helpers of the MQTT tests and others: log capture, a worker pool, a recording message handler.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "mqtt/event_loop.hpp"

namespace tarnwick::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends the logger's lines (written to fd 1) into a file the test can read; the logger is
// installed at trace level once per process. On a failed test the lines are printed.
class LogCapture {
public:
    LogCapture() {
        static bool installed = log::install(log::parse_filter("trace", nullptr), false);
        (void)installed;
        char tmpl[] = "/tmp/twc-mqtt-log-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~LogCapture() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        if (::testing::Test::HasFailure()) std::printf("---- captured log ----\n%s----\n", text().c_str());
        unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::size_t count(const std::string& needle) const {
        std::string t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }
    // Waits until `needle` occurs at least `times` times.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t times = 1) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(needle) >= times) return true;
            std::this_thread::sleep_for(20ms);
        }
        return count(needle) >= times;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Messages seen by the handler, in order.
class Recorder {
public:
    void add(std::string_view topic, std::string_view payload) {
        std::lock_guard lock(m_);
        got_.emplace_back(topic, payload);
        cv_.notify_all();
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    }
    bool wait_payload(const std::string& payload, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& g : got_)
                if (g.second == payload) return true;
            return false;
        });
    }
    std::vector<std::pair<std::string, std::string>> got() {
        std::lock_guard lock(m_);
        return got_;
    }
    void clear() {
        std::lock_guard lock(m_);
        got_.clear();
    }
    mqtt::MessageHandler handler() {
        return [this](std::string_view topic, std::string_view payload) -> asio::awaitable<void> {
            add(topic, payload);
            co_return;
        };
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> got_;
};

// A worker pool like the service's; stopped (and its tasks destroyed) by the destructor.
class Pool {
public:
    explicit Pool(int threads = 2) : guard_(io.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Runs `task` on the pool's threads and waits for its result (or the exception it ended with).
template <class T>
T wait_for(Pool& pool, asio::awaitable<T> task) {
    std::promise<T> done;
    asio::co_spawn(
        pool.io, [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(task)); },
        [&](std::exception_ptr e) {
            if (e) done.set_exception(e);
        });
    return done.get_future().get();
}

}  // namespace tarnwick::test
