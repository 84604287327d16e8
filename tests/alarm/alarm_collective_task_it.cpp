// Collective rule tasks against real Redis, with the clock, the pauses and the publication replaced:
// when checks run, what they read, what they raise, and how an abort stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alarm/collective_task.hpp"
#include "base/log.hpp"
#include "json/json.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "support/backends.hpp"
#include "support/collective_positions.hpp"
#include "support/wall_clock.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::device;
using test::Macs;
using test::macs;

// The probe clock's start, which the time-window test reads as 09:00 local on a Monday under the
// timezone set in probe_env.
const std::int64_t T0 = test::wall_ms(2025, 1, 6, 9, 0);

// Level 1 has no lower bound and an upper bound of 0, so a check that finds nobody, as on an empty
// cache, raises at level 1.
const AlarmLevels ZERO_IS_LEVEL_ONE{LevelBounds{std::nullopt, 0}, std::nullopt, std::nullopt, std::nullopt};
// Level 1 starts at 2 with no upper bound, so a single matching device raises nothing.
const AlarmLevels TWO_OR_MORE{LevelBounds{2, std::nullopt}, std::nullopt, std::nullopt, std::nullopt};

// What the task did, seen through its replaced clock, pauses and publication. The clock moves only
// by the pauses, so every time the task reads is predictable.
struct Probe {
    // Guards every field below; the replaced clock, pauses and publication, and the test's own
    // reads, all go through it.
    std::mutex m;
    std::int64_t clock = T0;
    std::vector<std::int64_t> pauses;  // milliseconds asked for
    std::vector<AlarmEvent> published;
    std::vector<std::int64_t> windows;           // time_window_ms handed to publication
    int started = 0;                             // publications begun
    std::chrono::milliseconds real_pause = 1ms;  // how long a pause after the first check takes
    std::chrono::milliseconds publication_takes = 0ms;

    // Runs f with the mutex held and returns its result, so a read or update of several fields is
    // seen as a whole.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(m);
        return f();
    }
};

CollectiveTaskEnv probe_env(const std::shared_ptr<Probe>& probe, redis::Pool& pool) {
    CollectiveTaskEnv env;
    env.pool = &pool;
    env.timezone = 8;
    // Every time the task reads comes from the probe's clock, never from the wall clock.
    env.now_ms = [probe] { return probe->locked([&] { return probe->clock; }); };
    // A pause records the milliseconds asked for and moves the clock by exactly that much. It
    // really waits only 1 ms for the first pause and real_pause for each later one, so the 5000 ms
    // startup pause costs no real time, and a long real_pause holds the task inside its second
    // pause.
    env.sleep = [probe](std::chrono::milliseconds d) -> asio::awaitable<void> {
        auto real = probe->locked([&] {
            probe->pauses.push_back(d.count());
            probe->clock += d.count();
            return probe->pauses.size() == 1 ? 1ms : probe->real_pause;
        });
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(real);
        co_await timer.async_wait(asio::use_awaitable);
    };
    // Counts a publication as started before its delay, but records the event and window only
    // after it, so started running ahead of published.size() shows a publication still under way.
    env.publish = [probe](AlarmEvent event, std::int64_t time_window_ms) -> asio::awaitable<Result<void>> {
        auto takes = probe->locked([&] {
            ++probe->started;
            return probe->publication_takes;
        });
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(takes);
        co_await timer.async_wait(asio::use_awaitable);
        probe->locked([&] {
            probe->published.push_back(std::move(event));
            probe->windows.push_back(time_window_ms);
        });
        co_return Result<void>();
    };
    return env;
}

// Every rule gets the id crowd and a 60000 ms repeat window, which is handed to publication. The
// check interval, cron text and groups vary per test, and an empty cron is the default.
CollectiveTaskRule rule_of(CollectiveAlarm condition, std::uint64_t check_interval_ms = 250, std::string cron = "",
                           std::optional<std::vector<std::string>> groups = std::nullopt) {
    return CollectiveTaskRule{"crowd", std::move(cron),  std::move(groups), std::move(condition),
                              60000,   check_interval_ms};
}

// Polls done once per real millisecond and gives false once `limit` of steady time has passed; the
// probe clock plays no part.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// The static makes the install happen once per process; the tests then look in captured stdout for
// the INFO and ERROR lines of tarnwick::alarm.
bool install_logger() {
    static bool installed = log::install(log::parse_filter("tarnwick::alarm=info", nullptr), false);
    return installed;
}

class CollectiveTask : public ::testing::Test {
protected:
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri_);
        pool_ = make_pool();
    }

    // Each pool takes its prefix from test::unique_name; a case that needs its own cache, or its
    // own connection count, makes its own pool.
    std::unique_ptr<redis::Pool> make_pool() {
        return std::make_unique<redis::Pool>(uri_, test::unique_name("twc_collective_it"));
    }

    // Writes the entries into the cache hash with one HSET each, stopping at the first failure.
    // Values are stored as given, so unreadable text can be cached.
    void cache_raw(redis::Pool& pool, const std::vector<std::pair<std::string, std::string>>& entries) {
        auto done = runner_.run([&]() -> asio::awaitable<Result<void>> {
            for (const auto& [field, value] : entries) {
                auto r = co_await redis::hset(pool, "cache", field, value);
                if (!r) co_return r;
            }
            co_return Result<void>();
        });
        ASSERT_TRUE(done.ok()) << done.error().chain();
    }
    // Keys each position by its mac in decimal, with its JSON as the value.
    void cache(redis::Pool& pool, const std::vector<Position>& positions) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& p : positions) entries.emplace_back(std::to_string(p.mac), json::to_json(p));
        cache_raw(pool, entries);
    }

    // Starts the task, lets it run until `enough`, aborts it and waits for its end.
    void run_task(CollectiveTaskRule rule, const std::shared_ptr<Probe>& probe, redis::Pool& pool,
                  std::function<bool()> enough, bool* ended_in_time = nullptr) {
        runner_.run(
            [&]() -> asio::awaitable<void> {
                // The task runs until `enough` holds or 10 s pass; then the abort must end it
                // within 2 s, and ended_in_time lets a test check that separately.
                AbortHandle task =
                    start_collective_alarm_task(co_await asio::this_coro::executor, rule, probe_env(probe, pool));
                EXPECT_TRUE(co_await wait_until(enough));
                task.abort();
                const bool ended = co_await wait_until([&] { return task.finished(); }, 2s);
                if (ended_in_time) *ended_in_time = ended;
                EXPECT_TRUE(ended);
            },
            3);
    }

    test::Runner runner_;
    std::string uri_;
    std::unique_ptr<redis::Pool> pool_;
};

TEST_F(CollectiveTask, FirstCheckAfterFiveSecondsThenOnePerInterval) {
    struct Case {
        std::uint64_t check_interval_ms;
        std::int64_t want_pause;
    };
    // An interval of 0 is paused as 100 ms, 2^63 is capped at 30 days in milliseconds, and 250 is
    // kept as given. The first pause is 5000 ms in every case.
    const std::vector<Case> cases = {{250, 250}, {0, 100}, {std::uint64_t(1) << 63, 30LL * 24 * 3600 * 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check_interval_ms);
        auto probe = std::make_shared<Probe>();
        // Empty cache: the level holding 0 raises an alarm at every check.
        run_task(rule_of(collective::FenceInside{3, ZERO_IS_LEVEL_ONE}, c.check_interval_ms), probe, *pool_,
                 [&] { return probe->locked([&] { return probe->published.size() >= 3; }); });
        std::lock_guard lock(probe->m);
        ASSERT_GE(probe->pauses.size(), 3u);
        EXPECT_EQ(probe->pauses[0], 5000);
        EXPECT_EQ(probe->pauses[1], c.want_pause);
        EXPECT_EQ(probe->pauses[2], c.want_pause);
        for (std::size_t i = 0; i < 3; ++i) {
            const AlarmEvent& e = probe->published[i];
            // The clock moves only by pauses, so check i runs at T0 + 5000 + i × interval; with
            // 250, the second check runs 5250 ms after T0.
            EXPECT_EQ(e.ts, T0 + 5000 + std::int64_t(i) * c.want_pause);
            EXPECT_EQ(e.alarm_id, "crowd");
            EXPECT_EQ(e.level, 1);
            EXPECT_FALSE(e.item.has_value());
            ASSERT_TRUE(e.items.has_value());
            EXPECT_TRUE(e.items->empty());
            // Nothing is cached, so the group alarm carries an empty item list and 0 as its data.
            EXPECT_EQ(e.data, 0.0f);
            EXPECT_EQ(probe->windows[i], 60000);
        }
    }
}

TEST_F(CollectiveTask, OutsideItsTimeWindowATaskNeverTouchesRedis) {
    struct Case {
        const char* cron;
        bool matches;
    };
    // The clock reads 09:00 local on a Monday (then a little later at each pause).
    const std::vector<Case> cases = {
        {"", true},
        {"08:00:00~18:00:00 12345 *", true},
        {"10:00:00~18:00:00 * *", false},
        {"08:00:00~18:00:00 67 *", false},
        {"not a window", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cron);
        // A fresh pool per case lets open_connections show whether this case's task reached Redis;
        // waiting for four pauses lets several checks fall due.
        auto pool = make_pool();
        auto probe = std::make_shared<Probe>();
        run_task(rule_of(collective::FenceInside{3, ZERO_IS_LEVEL_ONE}, 250, c.cron), probe, *pool,
                 [&] { return probe->locked([&] { return probe->pauses.size() >= 4; }); });
        std::lock_guard lock(probe->m);
        EXPECT_EQ(probe->published.empty(), !c.matches);
        // Outside the window no connection is ever opened, and text that is not a window counts as
        // never matching.
        EXPECT_EQ(pool->open_connections() > 0, c.matches);
    }
}

TEST_F(CollectiveTask, OneCheckOverTheCache) {
    ASSERT_TRUE(install_logger());
    cache(*pool_, std::vector<Position>{device(11, "a", 3), device(12, "b", 3), device(13, std::nullopt, 3),
                                        device(14, "a", 4), device(15, "a", 3)});
    // Two values that do not read as positions; the check skips them rather than failing.
    cache_raw(*pool_, {{"16", "{\"not\":\"a position\"}"}, {"17", "garbage"}});
    auto order = runner_.run([&]() { return redis::hgetall(*pool_, "cache"); });
    ASSERT_TRUE(order.ok());
    Macs reply_order;
    // The expected items follow the order of the HGETALL reply. They leave out the unreadable 16
    // and 17, device 14 in fence 4, and device 13, which has no group while the rule lists a and
    // b.
    for (const auto& [field, value] : *order)
        if (field != "16" && field != "17" && field != "14" && field != "13") reply_order.push_back(std::stoull(field));

    auto probe = std::make_shared<Probe>();
    const CollectiveTaskRule rule =
        rule_of(collective::FenceInside{3, TWO_OR_MORE}, 250, "", std::vector<std::string>{"a", "b"});
    const TimeWindow window = TimeWindow::compile(rule.cron);
    const CollectiveTaskEnv env = probe_env(probe, *pool_);
    testing::internal::CaptureStdout();
    auto checked = runner_.run([&]() { return check_collective_alarm(rule, window, env); });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(checked.ok()) << checked.error().chain();
    ASSERT_EQ(probe->published.size(), 1u);
    EXPECT_EQ(macs(*probe->published[0].items), reply_order) << "the reply's order, unreadable values skipped";
    // Devices 11, 12 and 15 make three in fence 3, which falls in level 1 of TWO_OR_MORE.
    EXPECT_EQ(probe->published[0].level, 1);
    EXPECT_NE(out.find("INFO tarnwick::alarm: Check collective alarm, alarm_id: crowd, time_window_ms: 60000, alarm: "
                       "FenceInside { fence: 3, levels: (Some((Some(2), None)), None, None, None) }\n"),
              std::string::npos)
        << out;
}

TEST_F(CollectiveTask, AFailingCheckIsLoggedAndTheTaskGoesOn) {
    ASSERT_TRUE(install_logger());
    // A port-1 address on loopback, which the test expects every check to fail to reach.
    redis::Pool unreachable("redis://127.0.0.1:1", "twc");
    auto probe = std::make_shared<Probe>();
    testing::internal::CaptureStdout();
    run_task(rule_of(collective::FenceInside{3, ZERO_IS_LEVEL_ONE}), probe, unreachable,
             [&] { return probe->locked([&] { return probe->pauses.size() >= 3; }); });
    const std::string out = testing::internal::GetCapturedStdout();
    // The failure is only logged: the task still reaches three pauses, with nothing published.
    EXPECT_TRUE(probe->published.empty());
    EXPECT_NE(out.find("ERROR tarnwick::alarm: Check collective alarm failed: "), std::string::npos) << out;
}

// What Redis hands back byte for byte: a field or a value that is not UTF-8 fails every check, which
// raises nothing, and the task goes on at its normal pace.
TEST_F(CollectiveTask, ACacheThatIsNotUtf8TextFailsEachCheck) {
    ASSERT_TRUE(install_logger());
    const std::string good = json::to_json(device(1, "a", 3));
    std::string bad_user = json::to_json(device(3, "a", 3));
    // Puts a 0xff byte into the user name, keeping the JSON's shape while making the value not
    // UTF-8.
    bad_user.replace(bad_user.find("\"u3\""), 4,
                     "\"u\xff"
                     "3\"");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"field", {{"1", good}, {"\xff\xfe", good}}, "cache field \"\uFFFD\uFFFD\" is not UTF-8 text"},
        {"value", {{"1", good}, {"3", bad_user}}, "the value of cache field \"3\" is not UTF-8 text"},
    };
    const AlarmLevels one{LevelBounds{1, 1}, std::nullopt, std::nullopt, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = make_pool();
        cache_raw(*pool, c.entries);
        auto probe = std::make_shared<Probe>();
        testing::internal::CaptureStdout();
        run_task(rule_of(collective::FenceInside{3, one}), probe, *pool,
                 [&] { return probe->locked([&] { return probe->pauses.size() >= 3; }); });
        const std::string out = testing::internal::GetCapturedStdout();
        std::lock_guard lock(probe->m);
        EXPECT_TRUE(probe->published.empty());
        // A failed check does not change the pace: the pauses after it stay at the 250 ms
        // interval.
        EXPECT_EQ(probe->pauses[1], 250);
        EXPECT_EQ(probe->pauses[2], 250);
        const std::string line = "ERROR tarnwick::alarm: Check collective alarm failed: " + c.want + "\n";
        std::size_t failed = 0;
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++failed;
        // At least two checks failed with the same line, so the failure repeats at each check
        // instead of stopping the task.
        EXPECT_GE(failed, 2u) << out;
    }
}

TEST_F(CollectiveTask, AbortDuringThePauseStopsTheTask) {
    auto probe = std::make_shared<Probe>();
    // The second pause really lasts 60 s, so the task can end within 2 s only if the abort cuts
    // that pause short.
    probe->real_pause = 60s;
    bool ended_in_time = false;
    run_task(
        rule_of(collective::FenceInside{3, ZERO_IS_LEVEL_ONE}), probe, *pool_,
        [&] { return probe->locked([&] { return probe->pauses.size() >= 2; }); }, &ended_in_time);
    EXPECT_TRUE(ended_in_time);
    std::lock_guard lock(probe->m);
    // The startup pause, one check with its publication, and then the interrupted second pause.
    EXPECT_EQ(probe->pauses.size(), 2u);
    EXPECT_EQ(probe->published.size(), 1u);
}

// Two crowds raise two alarms in one check. The abort arrives while the first is being published:
// that publication completes, the second never begins.
TEST_F(CollectiveTask, AbortDuringPublicationCompletesThatPublication) {
    // Two pairs of devices at two separate spots, which congestion over fence 5 groups into two
    // alarms of two.
    cache(*pool_, std::vector<Position>{device(1, "a", 5, 0, 30, 120), device(2, "a", 5, 0, 30, 120),
                                        device(3, "a", 5, 0, 30.01, 120), device(4, "a", 5, 0, 30.01, 120)});
    auto probe = std::make_shared<Probe>();
    // Each publication takes 300 ms, and the abort comes once the first one has started.
    probe->publication_takes = 300ms;
    run_task(rule_of(collective::FenceCongestion{{5}, TWO_OR_MORE, 10}), probe, *pool_,
             [&] { return probe->locked([&] { return probe->started >= 1; }); });
    // The task has ended; give a wrongly started second publication time to show itself.
    std::this_thread::sleep_for(400ms);
    std::lock_guard lock(probe->m);
    // The 400 ms wait outlasts a 300 ms publication, so a wrongly started second one would show
    // here. Only the startup pause is recorded, because the abort came inside the first check.
    EXPECT_EQ(probe->started, 1);
    ASSERT_EQ(probe->published.size(), 1u);
    EXPECT_EQ(probe->published[0].items->size(), 2u);
    EXPECT_EQ(probe->pauses.size(), 1u);
}

}  // namespace
}  // namespace tarnwick
