// The pure parts of a collective check: reading the cache values, the four filters, the minimum
// group size, the check interval's range and the alarms one check raises, with its log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alarm/collective_task.hpp"
#include "base/log.hpp"
#include "congestion/congestion.hpp"
#include "json/json.hpp"
#include "support/collective_positions.hpp"

namespace tarnwick {
namespace {

using Groups = std::optional<std::vector<std::string>>;
using test::device;
using test::Macs;
using test::macs;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Each position's MAC comes from its value, so the field "not a mac" still yields device 7. Values
// that do not read as positions (broken JSON, an empty string, an object with only a user) are
// dropped without failing the load. The rest keep the reply's order: 9, 1, 7, not sorted.
TEST(CollectiveTask, CachedValuesReadInReplyOrderAndUnreadableOnesSkipped) {
    const redis::FieldValues pairs = {
        {"9", json::to_json(device(9, "a", 1))},
        {"3", "{not json"},
        {"4", ""},
        {"5", R"({"user":"u5"})"},
        {"1", json::to_json(device(1, std::nullopt, 2))},
        {"not a mac", json::to_json(device(7, "b", 3))},  // the field is not looked at
    };
    const auto positions = load_cached_positions(pairs);
    ASSERT_TRUE(positions.ok()) << positions.error().chain();
    EXPECT_EQ(macs(*positions), (Macs{9, 1, 7}));
    // Index 0 is device 9 and index 1 is device 1, so the group and fence stay with the value they
    // were read from.
    EXPECT_EQ((*positions)[0].group, std::optional<std::string>("a"));
    EXPECT_EQ((*positions)[1].fence, 2);
    // An empty reply loads as no positions, not as an error.
    EXPECT_TRUE(load_cached_positions({})->empty());
}

// A cache reply with bytes that are not UTF-8 fails the whole check, on both reading paths: a
// device under a field that names nothing is not counted, a value that holds such bytes is not
// passed over as merely unreadable.
TEST(CollectiveTask, ACacheThatIsNotUtf8TextFailsTheCheck) {
    const std::string good = json::to_json(device(1, "a", 3));
    std::string bad_user = json::to_json(device(2, "a", 3));
    // The user "u2" is replaced by the same string with byte 0xff inside it. The literal is split
    // because a hex escape takes every following hex digit, so "\xff2" would be read as one
    // escape.
    bad_user.replace(bad_user.find("\"u2\""), 4,
                     "\"u\xff"
                     "2\"");
    struct Case {
        const char* name;
        redis::FieldValues pairs;
        std::string want;
    };
    // The first message shows each bad field byte as U+FFFD, so the error text is itself valid. In
    // the third case 0xc0 follows a complete JSON value, outside any string, and is still reported
    // as non-UTF-8 rather than skipped.
    const std::vector<Case> cases = {
        {"field", {{"1", good}, {"\xff\xfe", good}}, "cache field \"\uFFFD\uFFFD\" is not UTF-8 text"},
        {"user in the value", {{"2", bad_user}, {"1", good}}, "the value of cache field \"2\" is not UTF-8 text"},
        {"outside the value's strings",
         {{"1", good}, {"3", good + "\xc0"}},
         "the value of cache field \"3\" is not UTF-8 text"},
    };
    // A level holding 1: every path that counted the good device alone would raise an alarm.
    const AlarmLevels one{LevelBounds{1, 1}, std::nullopt, std::nullopt, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto positions = load_cached_positions(c.pairs);
        ASSERT_FALSE(positions.ok());
        EXPECT_EQ(positions.error().chain(), c.want);
        // evaluate_cached_values works on the raw pairs, and it must fail with the same chain as
        // the full load.
        const auto alarms = evaluate_cached_values(collective::FenceInside{3, one}, std::nullopt, c.pairs);
        ASSERT_FALSE(alarms.ok());
        EXPECT_EQ(alarms.error().chain(), c.want);
    }
    // Valid multibyte text in a field and in a value passes, so only invalid byte sequences are
    // rejected.
    EXPECT_TRUE(check_cache_text({{"1", good}, {"\u7ec4", "{\"group\":\"\u7ec4\"}"}}).ok());
}

// Devices are built as mac, group, fence, area. An absent or empty group list admits every device,
// including one without a group. A listed name matches only that exact group, so "" keeps device 6
// but not device 3. Kept devices stay in input order.
TEST(CollectiveTask, Filters) {
    const std::vector<Position> all = {
        device(1, "a", 3, 10), device(2, "b", 3, 11), device(3, std::nullopt, 3, 10),
        device(4, "a", 0, 12), device(5, "a", 4, 11), device(6, "", 3, 10),
    };
    enum Kind { inside, outside, fence_congestion, area_congestion };
    struct Case {
        const char* name;
        Kind kind;
        Groups groups;
        std::vector<std::uint16_t> arg;  // the fence (first element) or the list
        Macs want;
    };
    // Outside fence 3 keeps fence 0 and fence 4 alike. Fence congestion on 3 and 4 for groups a
    // and b keeps 1, 2 and 5, because device 3 has no group and "" is not listed. An empty fence
    // list keeps nothing, unlike an empty group list.
    const std::vector<Case> cases = {
        {"inside, no groups: users without a group count", inside, std::nullopt, {3}, {1, 2, 3, 6}},
        {"inside, empty group list is no restriction", inside, Groups(std::vector<std::string>{}), {3}, {1, 2, 3, 6}},
        {"inside, one group", inside, Groups{{"a"}}, {3}, {1}},
        {"inside, empty group name is a name", inside, Groups{{""}}, {3}, {6}},
        {"outside counts fence 0 and any other value", outside, Groups{{"a"}}, {3}, {4, 5}},
        {"outside, no groups", outside, std::nullopt, {4}, {1, 2, 3, 4, 6}},
        {"fence congestion, listed fences", fence_congestion, Groups{{"a", "b"}}, {3, 4}, {1, 2, 5}},
        {"fence congestion, empty list", fence_congestion, std::nullopt, {}, {}},
        {"area congestion", area_congestion, std::nullopt, {10, 12}, {1, 3, 4, 6}},
        {"area congestion, groups", area_congestion, Groups{{"b"}}, {11}, {2}},
    };
    for (const auto& c : cases) {
        std::vector<Position> kept;
        switch (c.kind) {
            case inside: kept = filter_fence_inside(all, c.groups, c.arg.at(0)); break;
            case outside: kept = filter_fence_outside(all, c.groups, c.arg.at(0)); break;
            case fence_congestion: kept = filter_fence_congestion(all, c.groups, c.arg); break;
            case area_congestion: kept = filter_area_congestion(all, c.groups, c.arg); break;
        }
        EXPECT_EQ(macs(kept), c.want) << c.name;
    }
}

// The first level in order that has a lower bound decides, not the smallest bound. In the second
// case level 2 has none, level 3 gives 3 and level 4's 2 is ignored. A lower bound of 0 counts;
// with none at all the result is U64_MAX.
TEST(CollectiveTask, MinimumGroupSizeIsTheFirstLowerBound) {
    struct Case {
        AlarmLevels levels;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {{LevelBounds{10, std::nullopt}, LevelBounds{5, 9}, std::nullopt, std::nullopt}, 10},
        {{std::nullopt, LevelBounds{std::nullopt, 5}, LevelBounds{3, std::nullopt}, LevelBounds{2, 2}}, 3},
        {{LevelBounds{std::nullopt, std::nullopt}, std::nullopt, std::nullopt, LevelBounds{7, 9}}, 7},
        {{LevelBounds{0, 4}, std::nullopt, std::nullopt, std::nullopt}, 0},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, U64_MAX},
        {{LevelBounds{std::nullopt, 5}, std::nullopt, std::nullopt, std::nullopt}, U64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(min_group_size(c.levels), c.want) << debug_text(c.levels);
}

// The result lies between 100 ms and thirty days. Every input above the ceiling, including those
// past the signed 64-bit range, lands on it.
TEST(CollectiveTask, CheckIntervalIsKeptInRange) {
    struct Case {
        std::uint64_t ms;
        std::int64_t want;
    };
    // 2,592,000,000 ms is beyond a 32-bit int, hence the LL on the first factor.
    const std::int64_t thirty_days = 30LL * 24 * 3600 * 1000;
    const std::vector<Case> cases = {
        {0, 100},
        {99, 100},
        {100, 100},
        {5000, 5000},
        {static_cast<std::uint64_t>(thirty_days), thirty_days},
        {static_cast<std::uint64_t>(thirty_days) + 1, thirty_days},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, thirty_days},
        {U64_MAX, thirty_days},
    };
    for (const auto& c : cases) EXPECT_EQ(check_interval(c.ms).count(), c.want) << c.ms;
}

// An alarm reduced to its level and MACs. The defaulted equality and the stream operator let
// EXPECT_EQ compare and print whole lists.
struct Raised {
    std::uint8_t level;
    Macs items;
    friend bool operator==(const Raised&, const Raised&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Raised& r) {
        os << "level " << int(r.level) << " [";
        for (auto m : r.items) os << m << " ";
        return os << "]";
    }
};

// Alarm order and item order are both kept, so the expected lists check ordering too.
std::vector<Raised> raised(const CollectiveAlarm& condition, const Groups& groups, std::vector<Position> positions) {
    std::vector<Raised> out;
    for (auto& alarm : evaluate_collective_alarm(condition, groups, std::move(positions)))
        out.push_back(Raised{alarm.level, macs(alarm.items)});
    return out;
}

TEST(CollectiveTask, AlarmsOfOneCheck) {
    using namespace collective;
    // Level one holds only 0, so a check that finds nothing still raises one empty alarm.
    const AlarmLevels zero_is_level_one{LevelBounds{std::nullopt, 0}, std::nullopt, std::nullopt, std::nullopt};
    // A count of 2–3 is level one and 4 and up is level two; 0 and 1 raise nothing.
    const AlarmLevels two_to_three{LevelBounds{2, 3}, LevelBounds{4, std::nullopt}, std::nullopt, std::nullopt};
    const AlarmLevels gap{LevelBounds{2, 2}, LevelBounds{5, 5}, std::nullopt, std::nullopt};
    // With no lower bound the minimum group size is U64_MAX, which no congestion group reaches.
    const AlarmLevels no_lower{LevelBounds{std::nullopt, 9}, std::nullopt, std::nullopt, std::nullopt};
    // Two crowds about 1 km apart in fence 5 and one worker in fence 6 beside the first crowd. The
    // members of a group come in the quadtree's query order.
    const std::vector<Position> crowds = {
        device(1, "a", 5, 1, 30, 120),    device(2, "a", 5, 1, 30, 120.00001), device(3, "b", 6, 1, 30, 120),
        device(4, "a", 5, 2, 30.01, 120), device(5, "a", 5, 2, 30.01, 120),    device(6, "a", 5, 2, 30.01, 120.00001),
        device(7, "a", 5, 2, 30.01, 120), device(8, "a", 5, 2, 30.01, 120),
    };
    struct Case {
        const char* name;
        CollectiveAlarm condition;
        Groups groups;
        std::vector<Position> positions;
        std::vector<Raised> want;
    };
    // Inside fence 5, group a counts seven devices, giving one level-two alarm. Outside fence 5
    // counts only device 3, and 1 is in no level. Fence 5 congestion splits the crowds: the pair
    // 1, 2 at level one and the five northern devices at level two. Adding fence 6 brings worker 3
    // into the first group, making three devices, which the gap levels leave without an alarm.
    const std::vector<Case> cases = {
        {"empty cache, a level holding 0", FenceInside{3, zero_is_level_one}, std::nullopt, {}, {{1, {}}}},
        {"empty cache, outside", FenceOutside{3, zero_is_level_one}, std::nullopt, {}, {{1, {}}}},
        {"empty cache, levels without 0", FenceInside{3, two_to_three}, std::nullopt, {}, {}},
        {"inside counts", FenceInside{5, two_to_three}, Groups{{"a"}}, crowds, {{2, {1, 2, 4, 5, 6, 7, 8}}}},
        {"outside counts", FenceOutside{5, two_to_three}, std::nullopt, crowds, {}},
        {"fence congestion, one alarm per group in seed order",
         FenceCongestion{{5}, two_to_three, 10},
         std::nullopt,
         crowds,
         {{1, {1, 2}}, {2, {4, 5, 7, 8, 6}}}},
        {"fence congestion over two fences",
         FenceCongestion{{5, 6}, two_to_three, 10},
         std::nullopt,
         crowds,
         {{1, {1, 3, 2}}, {2, {4, 5, 7, 8, 6}}}},
        {"group sizes between the ranges raise nothing",
         FenceCongestion{{5, 6}, gap, 10},
         std::nullopt,
         crowds,
         {{2, {4, 5, 7, 8, 6}}}},
        {"no lower bound: never", FenceCongestion{{5}, no_lower, 10}, std::nullopt, crowds, {}},
        {"area congestion", AreaCongestion{{2}, two_to_three, 10}, Groups{{"a"}}, crowds, {{2, {4, 5, 7, 8, 6}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(raised(c.condition, c.groups, c.positions), c.want) << c.name;
}

TEST(CollectiveTask, AreaCongestionLogLines) {
    // A function-local static installs the process-wide logger only once, even if the test body
    // runs again. The filter passes info lines of tarnwick::alarm.
    static bool installed = log::install(log::parse_filter("tarnwick::alarm=info", nullptr), false);
    ASSERT_TRUE(installed);
    const AlarmLevels levels{LevelBounds{3, std::nullopt}, std::nullopt, std::nullopt, std::nullopt};
    // p is in area 2, one of the checked areas. Device 2 in area 9 is not, so the items line lists
    // p alone.
    Position p = device(1, "a", 5, 2);
    testing::internal::CaptureStdout();
    raised(collective::AreaCongestion{{1, 2}, levels, 5}, std::nullopt, {p, device(2, "a", 5, 9)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INFO tarnwick::alarm: Check area congestion, areas: [1, 2], max_distance: 5\n"),
              std::string::npos)
        << out;
    // count: 3 is the first lower bound of the levels, not the one item listed.
    EXPECT_NE(out.find("Check area congestion, items: [" + json::debug_text(p) + "], count: 3\n"), std::string::npos)
        << out;
}

// The alarms of a check as texts: levels and whole items, in order.
std::vector<std::string> alarm_texts(const std::vector<GroupAlarm>& alarms) {
    std::vector<std::string> out;
    // Whole items are written as JSON rather than as MACs, so every field either path reads is
    // compared.
    for (const auto& alarm : alarms) out.push_back(std::to_string(alarm.level) + " " + json::to_json(alarm.items));
    return out;
}

// A cache as the field holds it: workers spread over a few hundred metres and crowds on a grid
// whose step is the distance of the conditions (points on the window's edge), some values written
// twice, and some that are not readable positions or take the full reader.
redis::FieldValues random_cache(std::mt19937_64& rng, double step_degrees) {
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<double> spread(-0.002, 0.002);
    const std::vector<std::optional<std::string>> groups = {"a", "b", std::nullopt, "", "\u7ec4"};
    redis::FieldValues out;
    const int count = 50 + pick(rng) * 3;
    for (int i = 0; i < count; ++i) {
        // The MAC is the index, the fence is 0–3 and the area is 0–2. Half the devices sit on a
        // 4×4 grid and the rest scatter around 30, 120.
        Position p = device(static_cast<std::uint64_t>(i), groups[pick(rng) % groups.size()],
                            static_cast<std::uint16_t>(pick(rng) % 4), static_cast<std::uint16_t>(pick(rng) % 3));
        if (pick(rng) < 50) {
            p.latitude = 30 + step_degrees * (pick(rng) % 4);
            p.longitude = 120 + step_degrees * (pick(rng) % 4);
        } else {
            p.latitude = 30 + spread(rng);
            p.longitude = 120 + spread(rng);
        }
        if (pick(rng) < 3) p.latitude = std::numeric_limits<double>::quiet_NaN();
        p.custom_data = {36.5f, 1e-7f};
        std::string value = json::to_json(p);
        // odd picks at most one change. 0–3 cut the text in half, and 4–6 put 7000 before the
        // fence digits, so fence 3 reads 70003. 7–8 add a space after the area key, 9–10 restart
        // the value with an escaped user and 11 replaces it. 12 and up leave it whole.
        const int odd = pick(rng);
        if (odd < 4) value = value.substr(0, value.size() / 2);                                       // cut short
        else if (odd < 7) value.insert(value.find(R"("fence":)") + 8, "7000");                        // beyond 16 bits
        else if (odd < 9) value.replace(value.find(R"("area":)"), 7, R"("area": )");                  // full reader
        else if (odd < 11) value = R"({"user":"u\u0031")" + value.substr(value.find(R"(,"group")"));  // escaped
        else if (odd < 12) value = "not json";
        out.emplace_back(std::to_string(i), value);
        // Only whole values (odd 96–99) are written a second time under another field, so the same
        // device is read twice.
        if (odd > 95) out.emplace_back(std::to_string(i) + "again", value);
    }
    return out;
}

// evaluate_cached_values on the raw pairs must raise the same alarms as a full load followed by
// evaluate_collective_alarm, in the same order and with the same items.
TEST(CollectiveTask, SkimmedEvaluationRaisesTheAlarmsOfTheFullOne) {
    using namespace collective;
    // A fixed seed makes each round's cache repeat from run to run.
    std::mt19937_64 rng(2024);
    const double step = 0.00003;
    // The window's half-side is the east-west distance of one grid step at the grid's latitude,
    // so grid neighbours lie on its edge.
    const double edge = std::abs(
        congestion::project_coordinates(std::vector<congestion::Coordinates>{{30, 120}, {30, 120 + step}})[1].x);
    // from_two leaves level three empty, so some groups fall in a gap. from_zero covers every
    // count, so inside and outside raise one alarm per check.
    const AlarmLevels from_two{LevelBounds{2, 3}, LevelBounds{4, 9}, std::nullopt, LevelBounds{10, std::nullopt}};
    const AlarmLevels from_zero{LevelBounds{0, 40}, LevelBounds{41, std::nullopt}, std::nullopt, std::nullopt};
    const std::vector<CollectiveAlarm> conditions = {
        FenceInside{1, from_zero},
        FenceOutside{1, from_zero},
        FenceCongestion{{0, 1, 2}, from_two, edge},
        FenceCongestion{{3}, from_two, 2 * edge},
        AreaCongestion{{0, 2}, from_two, edge},
    };
    const std::vector<Groups> groups = {std::nullopt, Groups{{"a", "\u7ec4"}}, Groups{{""}}};
    std::size_t raised = 0;
    for (int round = 0; round < 30; ++round) {
        const redis::FieldValues cache = random_cache(rng, step);
        for (const auto& condition : conditions) {
            for (const auto& g : groups) {
                // The load must succeed here, as random_cache writes only valid UTF-8 text.
                const auto want = alarm_texts(evaluate_collective_alarm(condition, g, *load_cached_positions(cache)));
                ASSERT_EQ(alarm_texts(*evaluate_cached_values(condition, g, cache)), want)
                    << "round " << round << ", " << debug_text(condition);
                raised += want.size();
            }
        }
    }
    // The from_zero conditions alone give 2 × 3 × 30 = 180 alarms, so passing 250 needs more than
    // 70 from congestion.
    EXPECT_GT(raised, 250u);
}

}  // namespace
}  // namespace tarnwick
