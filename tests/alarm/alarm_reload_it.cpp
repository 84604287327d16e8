// The rule load against real Redis: one rule of each kind, duplicate ids, failed loads that keep the
// active rules, and reloads racing checks that hold the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alarm/custom.hpp"
#include "alarm/reload.hpp"
#include "alarm/tables.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "support/backends.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

// Builds one stored rule text with level 2 and a 500 ms window. The data, sound and tts arguments
// are spliced in as raw JSON, so callers pass literals such as "3" or R"("help")". The default
// "null" leaves that field absent when it is read.
std::string rule(const std::string& id, const std::string& data, const std::string& sound = "null",
                 const std::string& tts = "null") {
    return fmt::format(R"({{"id":"{}","level":2,"time_window_ms":500,"cron":null,"data":{},"extra":null,)"
                       R"("groups":null,"sound":{},"tts":{}}})",
                       id, data, sound, tts);
}

// These condition bodies are spliced into rule(). OneRuleOfEachKind shows that SOS, BATTERY and
// FENCE_ENTER land in the per-kind individual tables. COLLECTIVE lands in the task table and
// CUSTOM in the expression table instead.
const std::string SOS = R"({"Individual":{"Sos":{}}})";
const std::string BATTERY = R"({"Individual":{"Battery":{"battery":20}}})";
const std::string FENCE_ENTER = R"({"Individual":{"FenceEnter":{"fence":3,"exclude_prev_fences":null}}})";
const std::string COLLECTIVE =
    R"({"Collective":{"check_interval_ms":500,"data":{"FenceInside":{"fence":3,"levels":[[1,5],null,null,null]}}}})";
const std::string CUSTOM = R"({"Custom":{"expr":"x > 1","index":0}})";

// What a check could see: the ids of every table.
struct Snapshot {
    // A kind gets a key only when one of its ids is inserted, so empty tables add nothing. Fully
    // empty tables therefore compare equal to an empty map.
    std::map<std::string, std::set<std::string>> kinds;  // kind name -> ids (non-empty tables only)
    // Maps each id to its (sound, tts) pair from the sounds table, which has an entry for rules of
    // every kind.
    std::map<std::string, std::pair<std::optional<std::uint8_t>, std::optional<std::string>>> sounds;
    // Counts the compiled custom expressions and the collective tasks; they are compared by size
    // only.
    std::size_t custom = 0;
    std::size_t tasks = 0;
};

// Reads each table in turn and copies out what the tests compare. While walking the individual
// tables it also checks three things: each entry is keyed by its rule's id, its window text equals
// the rule's cron (empty when there is none), and its condition is of the table's own kind.
asio::awaitable<Snapshot> snapshot() {
    Snapshot s;
    for (IndividualKind kind : INDIVIDUAL_KIND_LOAD_ORDER) {
        auto table = co_await INDIVIDUAL_ALARM_TABLES()[kind].read();
        for (const auto& [id, loaded] : *table) {
            const Alarm& alarm = loaded.alarm;
            EXPECT_EQ(id, alarm.id);
            EXPECT_EQ(loaded.window.text(), alarm.cron.value_or(""));
            const auto* condition = std::get_if<IndividualAlarm>(&json::as_variant(alarm.data));
            EXPECT_TRUE(condition != nullptr && individual_kind(*condition) == kind) << id;
            s.kinds[std::string(individual_kind_name(kind))].insert(id);
        }
    }
    {
        // Each table is read inside its own block, so the value returned by read() goes out of
        // scope before the next table is read.
        auto sounds = co_await ALARM_SOUNDS_BY_ID().read();
        for (const auto& [id, sound] : *sounds) s.sounds[id] = {sound.sound, sound.tts};
    }
    {
        auto custom = co_await CUSTOM_ALARM_EXPRESSIONS().read();
        s.custom = custom->size();
    }
    {
        auto tasks = co_await COLLECTIVE_ALARM_TASKS().read();
        s.tasks = tasks->size();
    }
    co_return s;
}

// Converts a braced list of field/value pairs into the type that replace_hash takes.
redis::FieldValues pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
    return redis::FieldValues(list.begin(), list.end());
}

class AlarmReload : public ::testing::Test {
protected:
    // The pool's second argument is a hex number from a process-wide generator, so each test gets
    // a fresh value. The empty store and load that follow clear anything an earlier test left in
    // the process-wide tables.
    void SetUp() override {
        TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri_);
        static std::mt19937_64 rng(std::random_device{}());
        pool_ = std::make_unique<redis::Pool>(uri_, fmt::format("twc_reload_it_{:x}", rng()));
        // Every test starts from empty tables, as the process does.
        store({});
        EXPECT_TRUE(reload().ok());
    }

    // Collective tasks run on this test's io_context: none may outlive it.
    void TearDown() override {
        // pool_ is still null when SetUp left before creating it, so there is nothing to clear.
        if (!pool_) return;
        store({});
        EXPECT_TRUE(reload().ok());
    }

    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed store.
    void store(const redis::FieldValues& hash) {
        auto done = runner_.run([&]() { return redis::replace_hash(*pool_, "alarm", hash); });
        ASSERT_TRUE(done.ok()) << done.error().chain();
    }
    // Returns the Result rather than asserting on it, because several tests expect the load to
    // fail.
    Result<void> reload() {
        return runner_.run([&]() { return reload_alarm_settings(*pool_); });
    }
    Snapshot tables() {
        return runner_.run([]() { return snapshot(); });
    }

    // runner_ is declared before pool_, so it is destroyed after the pool.
    test::Runner runner_;
    std::string uri_;
    std::unique_ptr<redis::Pool> pool_;
};

TEST_F(AlarmReload, OneRuleOfEachKind) {
    store(pairs({{"s", rule("s", SOS, "3", R"("help")")},
                 {"b", rule("b", BATTERY, "4")},
                 {"e", rule("e", FENCE_ENTER)},
                 {"col", rule("col", COLLECTIVE, "5")},
                 {"cus", rule("cus", CUSTOM, "null", R"("check")")}}));
    ASSERT_TRUE(reload().ok());
    Snapshot s = tables();
    using Ids = std::set<std::string>;
    // Only the three individual kinds have per-kind tables. The collective and custom rules show
    // up only in the counts and the sounds.
    EXPECT_EQ(s.kinds,
              (std::map<std::string, Ids>{{"Sos", Ids{"s"}}, {"Battery", Ids{"b"}}, {"FenceEnter", Ids{"e"}}}));
    ASSERT_EQ(s.sounds.size(), 5u) << "every rule's sound, whatever its kind";
    // The raw "3" and R"("help")" come back as a number and a text.
    EXPECT_EQ(s.sounds["s"], std::make_pair(std::optional<std::uint8_t>(3), std::optional<std::string>("help")));
    EXPECT_EQ(s.sounds["col"].first, std::optional<std::uint8_t>(5));
    EXPECT_EQ(s.sounds["cus"].second, std::optional<std::string>("check"));
    // The custom rule with its compiled expression; the collective rule runs its task.
    EXPECT_EQ(s.custom, 1u);
    EXPECT_EQ(s.tasks, 1u);
}

TEST_F(AlarmReload, CustomRuleThatDoesNotCompileIsLeftOut) {
    // Holds three hundred nested parentheses around 1.
    const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
    // "syntax" and "deep" are the expressions expected not to compile, and the evaluation below
    // finds only "good" and "pow". All five rules still get sound entries.
    store(pairs({{"good", rule("good", R"j({"Custom":{"expr":"if(curr > 30, 2, 0)","index":1}})j", "2")},
                 {"syntax", rule("syntax", R"({"Custom":{"expr":"curr & 1","index":0}})", "3")},
                 {"deep", rule("deep", R"({"Custom":{"expr":")" + deep + R"(","index":0}})")},
                 {"pow", rule("pow", R"j({"Custom":{"expr":"if(curr ^ -1 < 0.05, 4, 0)","index":1}})j")},
                 {"s", rule("s", SOS)}}));
    ASSERT_TRUE(reload().ok()) << "a rule that does not compile does not fail the load";
    Snapshot s = tables();
    EXPECT_EQ(s.sounds.size(), 5u) << "every rule keeps its sound entry";
    EXPECT_EQ(s.kinds["Sos"], std::set<std::string>{"s"});

    // Each entry is evaluated with custom_data {0, 35}. The expected results match curr being 35:
    // 35 > 30 gives 2, and 35 ^ -1 ≈ 0.029 < 0.05 gives 4.
    auto outcome = runner_.run([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto table = co_await CUSTOM_ALARM_EXPRESSIONS().read();
        for (const auto& [id, entry] : *table) {
            Position position;
            position.custom_data = {0.0f, 35.0f};
            auto r = evaluate_custom_alarm(*entry.expression, 1, position);
            out.push_back(id + "=" + (r.ok() ? std::to_string(r->result) : r.error().message));
        }
        // Sorted so that the comparison does not depend on the table's iteration order.
        std::sort(out.begin(), out.end());
        co_return out;
    });
    EXPECT_EQ(outcome, (std::vector<std::string>{"good=2", "pow=4"}));
}

TEST_F(AlarmReload, MissingOrEmptyHashEmptiesEveryTable) {
    store(pairs({{"s", rule("s", SOS, "1")}}));
    ASSERT_TRUE(reload().ok());
    ASSERT_EQ(tables().sounds.size(), 1u);
    store({});  // deletes the hash
    ASSERT_TRUE(reload().ok());
    Snapshot s = tables();
    // This is empty rather than holding empty sets, because snapshot only creates keys for ids it
    // finds.
    EXPECT_TRUE(s.kinds.empty());
    EXPECT_TRUE(s.sounds.empty());
}

TEST_F(AlarmReload, DuplicateIds) {
    // Fields differ, ids do not: the later value in the hash's order wins within one table.
    store(pairs({{"f1", rule("dup", SOS, "1")},
                 {"f2", rule("dup", SOS, "2")},
                 {"f3", rule("mixed", SOS, "3")},
                 {"f4", rule("mixed", BATTERY, "4")}}));
    // The order HGETALL returns is not fixed by the order of storing, so the test reads that order
    // back and works out which value counts as later.
    auto order = runner_.run([&]() { return redis::hgetall(*pool_, "alarm"); });
    ASSERT_TRUE(order.ok());
    std::map<std::string, std::uint8_t> later_sound;  // id -> sound of the value listed last
    for (const auto& [field, value] : *order) {
        // Each field's last digit equals the sound stored in it, so "f2" gives 2.
        std::uint8_t sound = static_cast<std::uint8_t>(field.back() - '0');
        later_sound[field == "f1" || field == "f2" ? "dup" : "mixed"] = sound;
    }

    ASSERT_TRUE(reload().ok());
    Snapshot s = tables();
    using Ids = std::set<std::string>;
    // "mixed" sits in both the Sos and Battery tables, since a duplicate id replaces only within
    // one table. The sounds table is keyed by id alone, so it holds two entries.
    EXPECT_EQ(s.kinds, (std::map<std::string, Ids>{{"Sos", Ids{"dup", "mixed"}}, {"Battery", Ids{"mixed"}}}));
    ASSERT_EQ(s.sounds.size(), 2u);
    EXPECT_EQ(s.sounds["dup"].first, std::optional<std::uint8_t>(later_sound["dup"]));
    EXPECT_EQ(s.sounds["mixed"].first, std::optional<std::uint8_t>(later_sound["mixed"]));

    // Checks that the Sos table kept the same value that supplied the sound, not the other
    // duplicate.
    auto sos = runner_.run([]() -> asio::awaitable<std::optional<std::uint8_t>> {
        auto table = co_await INDIVIDUAL_ALARM_TABLES()[IndividualKind::Sos].read();
        co_return table->at("dup").alarm.sound;
    });
    EXPECT_EQ(sos, std::optional<std::uint8_t>(later_sound["dup"])) << "the table holds the same rule as the sounds";
}

// The values are read as if joined with commas, so one value may carry several rules.
TEST_F(AlarmReload, SeveralRulesInOneValue) {
    // A space and a newline around a comma are accepted as separators.
    store(pairs({{"two", rule("s", SOS, "1") + "," + rule("cus", CUSTOM, "2")},
                 {"three", rule("b", BATTERY) + " ,\n " + rule("e", FENCE_ENTER) + "," + rule("col", COLLECTIVE)},
                 {"one", rule("s2", SOS)}}));
    ASSERT_TRUE(reload().ok());
    Snapshot s = tables();
    using Ids = std::set<std::string>;
    EXPECT_EQ(s.kinds,
              (std::map<std::string, Ids>{{"Sos", Ids{"s", "s2"}}, {"Battery", Ids{"b"}}, {"FenceEnter", Ids{"e"}}}));
    // Six rules in all: s, cus, b, e, col and s2.
    EXPECT_EQ(s.sounds.size(), 6u);
    EXPECT_EQ(s.sounds["cus"].first, std::optional<std::uint8_t>(2));
    EXPECT_EQ(s.custom, 1u);
    EXPECT_EQ(s.tasks, 1u);
}

TEST_F(AlarmReload, FailedLoadKeepsTheActiveRules) {
    store(pairs({{"s", rule("s", SOS, "1")}, {"b", rule("b", BATTERY, "2")}}));
    ASSERT_TRUE(reload().ok());
    const Snapshot before = tables();

    struct Case {
        const char* name;
        std::string bad_value;
    };
    // Each case stores one bad value next to valid rules. Comma misuse inside a value fails the
    // load just as bad JSON does.
    const Case cases[] = {
        {"not JSON", "{not json"},
        {"unknown kind", rule("x", R"({"Individuals":{"Sos":{}}})")},
        {"missing field", R"({"id":"x","level":1,"data":{"Individual":{"Sos":{}}}})"},
        {"wrong type", rule("x", R"({"Individual":{"Battery":{"battery":300}}})")},
        {"empty value", ""},
        {"a comma after the last rule", rule("x", SOS) + ","},
        {"a comma before the first rule", "," + rule("x", SOS)},
        {"no rule between two commas", rule("x", SOS) + ",," + rule("y", SOS)},
        {"one bad rule of two", rule("x", SOS) + "," + rule("y", R"({"Individual":{"Battery":{"battery":300}}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration stores the valid "new" FenceEnter rule beside the bad value. Equality
        // with before shows that not even the valid rules are applied when one value fails.
        store(pairs({{"s", rule("s", SOS, "1")}, {"new", rule("new", FENCE_ENTER, "9")}, {"bad", c.bad_value}}));
        auto r = reload();
        EXPECT_FALSE(r.ok());
        Snapshot after = tables();
        EXPECT_EQ(after.kinds, before.kinds);
        EXPECT_EQ(after.sounds, before.sounds);
    }

    // A key that holds another type is a Redis error; the rules stay as well.
    auto wrong_type = runner_.run([&]() -> asio::awaitable<Result<void>> {
        if (auto deleted = co_await redis::del(*pool_, "alarm"); !deleted) co_return std::move(deleted).error();
        auto conn = co_await redis::get_connection(*pool_);
        if (!conn) co_return std::move(conn).error();
        // The key goes through conn->key so the raw SET reaches the same Redis key that the
        // helpers address as "alarm".
        redis::Command set{"SET", conn->key("alarm"), "x"};
        auto r = co_await redis::run_command(*conn, std::move(set));
        if (!r) co_return std::move(r).error();
        co_return Result<void>();
    });
    ASSERT_TRUE(wrong_type.ok());
    // HGETALL on a string key fails with a Redis WRONGTYPE error.
    EXPECT_FALSE(reload().ok());
    EXPECT_EQ(tables().kinds, before.kinds);
}

// This uses a plain TEST with no fixture, so it needs no configured Redis; nothing listens on port
// 1. It compares whatever the tables held before the load with what they hold after.
TEST(AlarmReloadRedis, UnreachableRedisKeepsTheActiveRules) {
    test::Runner runner;
    redis::Pool pool("redis://127.0.0.1:1", "twc");
    auto before = runner.run([]() { return snapshot(); });
    auto r = runner.run([&]() { return reload_alarm_settings(pool); });
    EXPECT_FALSE(r.ok());
    auto after = runner.run([]() { return snapshot(); });
    EXPECT_EQ(after.sounds, before.sounds);
}

// Checks hold one table's read lock across a suspension while reloads alternate between two rule
// sets: every reader sees one whole set per table, and everything finishes.
TEST_F(AlarmReload, ReloadsRacingReadersNeverMixAndNeverDeadlock) {
    // set_a has two Sos ids and set_b has one, so a reader that saw parts of both would match
    // neither set.
    const redis::FieldValues set_a =
        pairs({{"a1", rule("a1", SOS)}, {"a2", rule("a2", SOS)}, {"ab", rule("ab", BATTERY)}});
    const redis::FieldValues set_b = pairs({{"b1", rule("b1", SOS)}, {"bb", rule("bb", BATTERY)}});
    const std::set<std::string> sos_a{"a1", "a2"}, sos_b{"b1"};

    // These counters are shared by the four detached readers and the loading loop.
    std::atomic<int> mixed{0}, reads{0}, loads{0};
    runner_.run(
        [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // done is a shared_ptr because the detached readers copy it and may finish after this
            // frame moves on.
            auto done = std::make_shared<std::atomic<int>>(0);
            constexpr int READERS = 4;
            for (int i = 0; i < READERS; ++i) {
                asio::co_spawn(
                    executor,
                    [&, done]() -> asio::awaitable<void> {
                        asio::steady_timer timer(co_await asio::this_coro::executor);
                        for (int n = 0; n < 40; ++n) {
                            // The read result is held across the 1 ms wait, and the second walk
                            // must see the same ids. An empty table is allowed because a reader
                            // may start before the first load.
                            auto table = co_await INDIVIDUAL_ALARM_TABLES()[IndividualKind::Sos].read();
                            std::set<std::string> ids;
                            for (const auto& entry : *table) ids.insert(entry.first);
                            timer.expires_after(std::chrono::milliseconds(1));
                            co_await timer.async_wait(asio::use_awaitable);
                            std::set<std::string> again;
                            for (const auto& entry : *table) again.insert(entry.first);
                            if (ids != again || !(ids.empty() || ids == sos_a || ids == sos_b)) ++mixed;
                            ++reads;
                        }
                        ++*done;
                    },
                    asio::detached);
            }
            // Ten loads alternate between the two sets; n = 9 is odd, so set_b is the last one
            // loaded.
            for (int n = 0; n < 10; ++n) {
                auto stored = co_await redis::replace_hash(*pool_, "alarm", n % 2 == 0 ? set_a : set_b);
                EXPECT_TRUE(stored.ok());
                auto loaded = co_await reload_alarm_settings(*pool_);
                EXPECT_TRUE(loaded.ok());
                ++loads;
            }
            asio::steady_timer wait(executor);
            // Polls every 5 ms until all readers are done, so run returns only after every read
            // has finished.
            while (done->load() < READERS) {
                wait.expires_after(std::chrono::milliseconds(5));
                co_await wait.async_wait(asio::use_awaitable);
            }
        },
        4);
    EXPECT_EQ(mixed.load(), 0);
    // 4 readers × 40 reads = 160.
    EXPECT_EQ(reads.load(), 160);
    EXPECT_EQ(loads.load(), 10);
    EXPECT_EQ(tables().kinds["Sos"], sos_b);
}

}  // namespace
}  // namespace tarnwick
