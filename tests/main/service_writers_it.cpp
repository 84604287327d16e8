// The whole service as a process, with a ClickHouse endpoint of the test's own that stalls: position
// reports keep flowing into Redis while ClickHouse is frozen or down, every change row arrives
// afterwards in order, and SIGTERM stores the rows still held before the process ends.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "json/json.hpp"
#include "position_data/position.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "support/backends.hpp"
#include "support/clickhouse_endpoint.hpp"
#include "support/process.hpp"
#include "support/service_env.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int DEVICES = 100;

#ifdef TWC_SANITIZE
// The sanitizer build runs several times slower; a report path that waited on the stalled
// ClickHouse would still take 30 s per report.
constexpr std::chrono::seconds KEEP_PACE{10};
#else
constexpr std::chrono::seconds KEEP_PACE{2};
#endif

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The service on a ClickHouse endpoint of the test's own, shared Redis and mosquitto, and the
// devices bound to users, with a prefix of the test's own.
class ServiceWriters : public ::testing::Test {
protected:
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis_uri_);
        TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt_uri_);
        endpoint_ = std::make_unique<test::PrivateBackend>("clickhouse");
        prefix_ = test::unique_name("twc_writers_it");
        topic_ = prefix_ + "/in";
        clickhouse_uri_ = test::clickhouse_uri_with_database(endpoint_->get("TWC_TEST_CLICKHOUSE_URI"), "twc_writers");
        pool_ = std::make_unique<redis::Pool>(redis_uri_, prefix_);
        auto bound = runner_.run([&]() -> asio::awaitable<Result<void>> {
            auto conn = co_await redis::get_connection(*pool_);
            if (!conn) co_return std::move(conn).error();
            for (int d = 0; d < DEVICES; ++d) {
                redis::Command bind{"HSET", prefix_ + "_binding", std::to_string(mac(d)), fmt::format("user-{}", d)};
                auto r = co_await redis::run_command(*conn, std::move(bind));
                if (!r) co_return std::move(r).error();
            }
            co_return Result<void>();
        });
        ASSERT_TRUE(bound.ok()) << bound.error().chain();

        service_ = std::make_unique<test::Child>(
            std::vector<std::string>{TWC_BINARY},
            test::service_env({redis_uri_, mqtt_uri_, clickhouse_uri_}, prefix_, test::free_port()));
        ASSERT_TRUE(service_->wait_for_output("Connected to MQTT broker", 60s)) << service_->out() << service_->err();

        auto client = runner_.run([&]() { return clickhouse::connect_clickhouse(clickhouse_uri_); });
        ASSERT_TRUE(client.ok()) << client.error().chain();
        client_ = std::make_unique<clickhouse::Client>(std::move(*client));
        // Each INSERT stays one part, so the parts show the order in which the rows came.
        ASSERT_TRUE(runner_.run([&]() { return client_->execute("SYSTEM STOP MERGES fence_switches"); }).ok());
    }

    void TearDown() override {
        if (service_) service_->stop();
    }

    static std::uint64_t mac(int d) { return 880000 + static_cast<std::uint64_t>(d); }

    // Report i (of DEVICES * rounds) goes to device i % DEVICES with fence i / DEVICES + 1, so
    // every report after a device's first changes its fence; its ts is base + i.
    std::string message(std::int64_t base, int i) const {
        return fmt::format(R"({{"type":"position","data":[{{"mac":{},"ts":{},"located_by":1,"reliability":1,)"
                           R"("sos":0,"battery":80,"area":1,"fence":{},"latitude":31.0,"longitude":121.0,)"
                           R"("height":0,"speed":0,"custom_data":[]}}]}})",
                           mac(i % DEVICES), base + i, i / DEVICES + 1);
    }

    // Publishes reports [from, to) in order, one message each, and returns when all are sent.
    void publish(std::int64_t base, int from, int to) {
        const std::string file = "/tmp/" + prefix_ + ".lines";
        {
            std::ofstream out(file);
            for (int i = from; i < to; ++i) out << message(base, i) << "\n";
        }
        const std::string port = mqtt_uri_.substr(mqtt_uri_.rfind(':') + 1);
        auto sent = test::run(
            {"sh", "-c", fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -t {} -q 0 -l < {}", port, topic_, file)});
        std::remove(file.c_str());
        ASSERT_EQ(sent.status, 0) << sent.err;
    }

    // Whether every device's cached state is that of its last report below `to`.
    bool states_current(std::int64_t base, int to) {
        for (int d = 0; d < DEVICES; ++d) {
            const std::string field = std::to_string(mac(d));
            auto text = runner_.run([&]() { return redis::hget(*pool_, "cache", field); });
            if (!text.ok() || !*text) return false;
            auto p = json::from_json<Position>(**text);
            const int last = ((to - 1 - d) / DEVICES) * DEVICES + d;
            if (!p.ok() || p->ts != base + last) return false;
        }
        return true;
    }

    bool wait_states(std::int64_t base, int to, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (states_current(base, to)) return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    std::uint64_t stored_rows() {
        auto c =
            runner_.run([&]() { return client_->fetch_one<test::CountRow>("SELECT count() FROM fence_switches"); });
        return c.ok() ? c->count : 0;
    }

    bool wait_rows(std::uint64_t n, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (stored_rows() >= n) return true;
            std::this_thread::sleep_for(100ms);
        }
        return stored_rows() >= n;
    }

    // The parts of fence_switches in block order, with their rows from `base` on.
    std::vector<test::Part> parts(std::int64_t base) {
        const std::string query = fmt::format(
            "SELECT _part, min(ts), max(ts), count() FROM fence_switches WHERE ts >= {} GROUP BY _part", base);
        auto rows = runner_.run([&]() { return client_->fetch_all<test::PartRow>(query); });
        EXPECT_TRUE(rows.ok()) << rows.error().chain();
        if (!rows.ok()) return {};
        return test::parts_in_block_order(*rows, base);
    }

    // Every change row of reports [from, to) is there once, and the INSERTs came in report order.
    void expect_rows_in_order(std::int64_t base, int from, int to) {
        auto got = parts(base);
        ASSERT_FALSE(got.empty());
        std::uint64_t total = 0;
        std::int64_t next = from;
        for (const auto& p : got) {
            EXPECT_EQ(p.first, next) << "rows of a later INSERT never come before rows of an earlier one";
            EXPECT_EQ(p.rows, static_cast<std::uint64_t>(p.last - p.first + 1)) << "no row stored twice";
            next = p.last + 1;
            total += p.rows;
        }
        EXPECT_EQ(next, to);
        EXPECT_EQ(total, static_cast<std::uint64_t>(to - from));
    }

    pid_t endpoint_pid() const {
        for (int n = 1; n < 10; ++n) {
            std::string unit;
            try {
                unit = endpoint_->get(fmt::format("TWC_BACKEND_{}", n));
            } catch (const std::exception&) {
                continue;
            }
            // kind,port,pid,start,dir
            if (!unit.starts_with("clickhouse,")) continue;
            auto second = unit.find(',', unit.find(',') + 1);
            return static_cast<pid_t>(std::stol(unit.substr(second + 1)));
        }
        return -1;
    }

    test::Runner runner_;
    std::string redis_uri_, mqtt_uri_, prefix_, topic_, clickhouse_uri_;
    std::unique_ptr<test::PrivateBackend> endpoint_;
    std::unique_ptr<redis::Pool> pool_;
    std::unique_ptr<clickhouse::Client> client_;
    std::unique_ptr<test::Child> service_;
};

TEST_F(ServiceWriters, ReportsKeepFlowingWhileClickHouseStallsAndNoRowIsLost) {
    enum class Stall { frozen, stopped };
    struct Case {
        const char* name;
        Stall stall;
        std::chrono::seconds length;
    };
    const Case cases[] = {
        {"endpoint frozen (SIGSTOP) for 5 s", Stall::frozen, 5s},
        {"endpoint stopped for 10 s, then restarted", Stall::stopped, 10s},
    };
    int next = 0;  // report number; each case goes on changing fences where the one before ended
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t base = test::safe_ts_base(2'100);
        const std::uint64_t before = stored_rows();
        if (next == 0) {
            publish(base, 0, DEVICES);  // first reports: the devices' baselines, no rows
            ASSERT_TRUE(wait_states(base, DEVICES, 10s));
            next = DEVICES;
        }
        const int from = next;
        const int end = from + 1'000;
        next = end;

        const pid_t pid = endpoint_pid();
        ASSERT_GT(pid, 0);
        const auto stalled = std::chrono::steady_clock::now();
        if (c.stall == Stall::frozen) ASSERT_EQ(kill(pid, SIGSTOP), 0);
        else endpoint_->stop();

        publish(base, from, end);
        const auto published = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_states(base, end, KEEP_PACE))
            << "every device's state is in Redis within " << KEEP_PACE.count() << " s of its last report";
        std::printf("states current %lld ms after the last report\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - published)
                                               .count()));

        std::this_thread::sleep_for(c.length - (std::chrono::steady_clock::now() - stalled));
        if (c.stall == Stall::frozen) {
            ASSERT_EQ(kill(pid, SIGCONT), 0);
        } else {
            endpoint_->restart();
            ASSERT_TRUE(runner_.run([&]() { return client_->execute("SYSTEM STOP MERGES fence_switches"); }).ok());
        }

        ASSERT_TRUE(wait_rows(before + static_cast<std::uint64_t>(end - from), 90s))
            << stored_rows() << " of " << before + (end - from) << "\n"
            << service_->out().substr(0, 20000);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(stored_rows(), before + static_cast<std::uint64_t>(end - from));
        expect_rows_in_order(base, from, end);
    }
    EXPECT_EQ(count(service_->out(), "INFO tarnwick::switch: Inserted fence switch\n"), stored_rows());
    if (testing::Test::HasFailure()) std::printf("%s\n", service_->out().c_str());
}

TEST_F(ServiceWriters, SigtermStoresTheRowsStillHeld) {
    const std::int64_t base = test::safe_ts_base(3 * DEVICES);
    publish(base, 0, DEVICES);
    ASSERT_TRUE(wait_states(base, DEVICES, 10s));
    // A frozen endpoint keeps every row held until the signal has come.
    const pid_t endpoint = endpoint_pid();
    ASSERT_GT(endpoint, 0);
    ASSERT_EQ(kill(endpoint, SIGSTOP), 0);
    publish(base, DEVICES, 3 * DEVICES);
    ASSERT_TRUE(wait_states(base, 3 * DEVICES, 10s));

    ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(service_->running()) << "still storing its rows";
    ASSERT_EQ(kill(endpoint, SIGCONT), 0);
    for (int i = 0; i < 100 && service_->running(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(service_->running()) << "ends within the flush limit";
    EXPECT_EQ(service_->stop(), 128 + SIGTERM) << "the process still ends by the signal";

    EXPECT_EQ(stored_rows(), static_cast<std::uint64_t>(2 * DEVICES));
    expect_rows_in_order(base, DEVICES, 3 * DEVICES);
    const std::string out = service_->out();
    const auto signalled = out.find("INFO tarnwick::main: Signal 15 received: storing the rows still held");
    ASSERT_NE(signalled, std::string::npos) << out;
    EXPECT_NE(out.find("INFO tarnwick::main: All rows stored", signalled), std::string::npos) << out;
    EXPECT_EQ(count(out.substr(0, signalled), "Inserted fence switch\n"), 0u);
    EXPECT_EQ(count(out, "Inserted fence switch\n"), static_cast<std::size_t>(2 * DEVICES));
}

}  // namespace
}  // namespace tarnwick
