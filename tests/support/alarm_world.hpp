// The service's process-wide stores set up inside a test process for the in-process alarm tests:
// real Redis, mosquitto and ClickHouse endpoint, and the messages the broker delivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backends.hpp"
#include "base/error.hpp"
#include "mqtt/mqtt_test_support.hpp"

namespace tarnwick::test {

// Messages the broker delivered on the test's topics, in arrival order.
class Inbox {
public:
    void add(std::string topic, std::string payload);
    // The messages on `topic` holding `needle`.
    std::vector<std::string> on(const std::string& topic, const std::string& needle = "") const;
    // Waits until `topic` has received `n` messages holding `needle`.
    std::vector<std::string> wait(const std::string& topic, const std::string& needle, std::size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

// CONFIG, REDIS_POOL, CLICKHOUSE_CLIENT (with the alarm record writer running) and MQTT_CLIENT are
// process-wide, so a test process sets them up once, under a prefix "<stem>_<hex>" of its own; the
// client takes every topic under the prefix into `inbox`.
class AlarmWorld {
public:
    explicit AlarmWorld(std::string_view stem);
    AlarmWorld(const AlarmWorld&) = delete;
    AlarmWorld& operator=(const AlarmWorld&) = delete;

    // False when a back-end is missing or could not be set up.
    bool ready() const { return ready_; }
    boost::asio::any_io_executor executor() { return pool_.io.get_executor(); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return wait_for(pool_, std::move(task));
    }

    // Stores `rules` as the alarm rules ("r0", "r1", ...) and reloads the alarm settings.
    Result<void> set_rules(const std::vector<std::string>& rules);
    // Records are stored by their batching writer within about a second: waits until `want` pending
    // records of `alarm_id` are there (or a little past, to see that no more come).
    std::uint64_t records(const std::string& alarm_id, std::uint64_t want);
    std::uint64_t stored_records(const std::string& alarm_id);
    // The repeat-window entry "<alarm_id>:<mac>".
    std::optional<std::int64_t> window_entry(const std::string& field);

    std::string prefix;
    std::string alarm_topic;
    Inbox inbox;

protected:
    bool ready_ = false;

private:
    Pool pool_;
};

// A test on the world W of its file (an AlarmWorld), made once per process and never destroyed.
// Without the back-ends the test is skipped (failed in CI).
template <class W>
class AlarmWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string uri;
        TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", uri);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", uri);
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
        static W* world = [] {
            auto* w = new W();
            return w->ready() ? w : nullptr;
        }();
        world_ = world;
        ASSERT_NE(world_, nullptr) << "the back-ends could not be set up";
    }
    W* world_ = nullptr;
};

}  // namespace tarnwick::test
