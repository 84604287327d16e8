// The conditions of the per-report checks and group matching, on states built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "alarm/checks.hpp"
#include "alarm/group.hpp"

namespace tarnwick {
namespace {

using Fences = std::vector<std::uint16_t>;

// Builds a report for user u1 in `fence`, with the previous fence unset unless given; every other
// field keeps its default, so each test sets only the fields its check reads.
Position state(std::uint16_t fence, std::optional<std::uint16_t> prev_fence = std::nullopt) {
    Position p;
    p.user = "u1";
    p.mac = 20231;
    p.fence = fence;
    p.prev_fence = prev_fence;
    return p;
}

TEST(Checks, BatteryFiresWhenTheLevelFallsToOrBelowTheThreshold) {
    struct Case {
        std::uint8_t prev, now;
        bool fires;
    };
    // With threshold 20 the alarm fires only on a crossing: 25 to 20 and 21 to 0 fire, 20 to 15
    // stays silent because the level was already at the threshold, and a rise such as 15 to 30
    // never fires.
    const Case cases[] = {{25, 20, true},  {25, 19, true},  {20, 15, false},
                          {25, 21, false}, {15, 30, false}, {21, 0, true}};
    const individual::Battery rule{20};
    for (const auto& c : cases) {
        Position p = state(0);
        p.prev_battery = c.prev;
        p.battery = c.now;
        EXPECT_EQ(battery_alarm_fires(rule, p), c.fires) << int(c.prev) << " -> " << int(c.now);
    }
}

TEST(Checks, FenceEnterAndExit) {
    struct Case {
        const char* name;
        std::optional<Fences> exclude;
        std::uint16_t from, to;
        bool enter, exit;
    };
    // The rule fence is 5: entering fires for a move into 5 unless the origin is in the exclude
    // list, and an empty list excludes nothing. Exiting fires only for a move out of 5, and a move
    // between two other fences fires neither.
    const Case cases[] = {
        {"excluded origin", Fences{2}, 2, 5, false, false},     {"other origin", Fences{2}, 3, 5, true, false},
        {"no list", std::nullopt, 2, 5, true, false},           {"empty list", Fences{}, 2, 5, true, false},
        {"leaving the fence", std::nullopt, 5, 3, false, true}, {"between others", std::nullopt, 3, 4, false, false},
    };
    for (const auto& c : cases) {
        const individual::FenceEnter enter{5, c.exclude};
        const individual::FenceExit exit{5};
        EXPECT_EQ(fence_enter_alarm_fires(enter, state(c.to, c.from)), c.enter) << c.name;
        EXPECT_EQ(fence_exit_alarm_fires(exit, state(c.to, c.from)), c.exit) << c.name;
    }
}

TEST(Checks, FenceInsideAndOutside) {
    const Fences fences{1, 2};
    // Fence 0 is treated as an ordinary fence id here: it lies outside {1, 2}, so only the outside
    // rule fires for it.
    for (std::uint16_t fence : {0, 1, 2, 3}) {
        const bool inside = fence == 1 || fence == 2;
        EXPECT_EQ(fence_inside_alarm_fires(individual::FenceInside{fences}, state(fence)), inside) << fence;
        EXPECT_EQ(fence_outside_alarm_fires(individual::FenceOutside{fences}, state(fence)), !inside) << fence;
    }
}

// One minute in milliseconds, the unit of report times and of level bounds.
constexpr std::int64_t MINUTE = 60000;

// Level 1 covers 0 to 10 minutes, and level 2 runs from 10 minutes on with no upper bound; the
// other two slots stay empty.
AlarmLevels ten_minute_levels() {
    AlarmLevels levels{};
    levels[0] = LevelBounds{0, 10 * MINUTE};
    levels[1] = LevelBounds{10 * MINUTE, std::nullopt};
    return levels;
}

TEST(Checks, FenceStayGradesTheTimeSinceEntering) {
    const std::int64_t entered = 1'700'000'000'000;
    struct Case {
        std::int64_t after;
        std::uint16_t fence;
        std::uint8_t level;  // 0: no alarm
        float data;
    };
    // The level is the bound's index plus one, and data is the stay in seconds: 9 minutes gives
    // level 1 with 540. Exactly 10 minutes lies in both bounds and is expected at level 1. A
    // report from another fence, or a time before the entry, raises nothing.
    const Case cases[] = {
        {9 * MINUTE, 5, 1, 540.0f},
        {10 * MINUTE, 5, 1, 600.0f},
        {20 * MINUTE, 5, 2, 1200.0f},
        {20 * MINUTE, 4, 0, 0.0f},
        {-1, 5, 0, 0.0f},
        {1500, 5, 1, 1.5f},
    };
    for (const auto& c : cases) {
        Position p = state(c.fence);
        p.fence_change_ts = entered;
        auto alarm = fence_stay_alarm(individual::FenceStay{5, ten_minute_levels()}, p, entered + c.after);
        ASSERT_EQ(alarm.has_value(), c.level != 0) << c.after;
        if (alarm) {
            EXPECT_EQ(alarm->level, c.level) << c.after;
            EXPECT_EQ(alarm->data, c.data) << c.after;
        }
    }
    Position p = state(5);
    p.fence_change_ts = entered;
    // With all four level slots empty, no stay can be graded, so nothing is raised however long it
    // lasts.
    EXPECT_FALSE(fence_stay_alarm(individual::FenceStay{5, AlarmLevels{}}, p, entered + 20 * MINUTE))
        << "no level configured";
    // A change time from another era neither wraps nor grades as a huge stay.
    p.fence_change_ts = std::numeric_limits<std::int64_t>::min();
    EXPECT_FALSE(fence_stay_alarm(individual::FenceStay{5, ten_minute_levels()}, p, entered));
}

TEST(Checks, FenceLeaveGradesSinceTheFenceChangeAndCountsSinceTheMark) {
    const std::int64_t left = 1'700'000'000'000;
    Position p = state(4, 3);
    p.fence_change_ts = left + 5 * MINUTE;  // moved on from 3 to 4 after leaving
    const individual::FenceLeave rule{Fences{1}, ten_minute_levels()};
    // The level comes from now minus fence_change_ts: 20 minus 5 is 15 minutes, which is level 2.
    // Data comes from now minus the mark passed in: 20 minutes, or 1200 seconds.
    auto alarm = fence_leave_alarm(rule, p, left, left + 20 * MINUTE);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->level, 2) << "15 minutes since entering 4";
    EXPECT_EQ(alarm->data, 1200.0f) << "20 minutes since the mark";
    EXPECT_FALSE(fence_leave_alarm(rule, p, left, left)) << "the fence change lies after now";
}

TEST(Checks, GroupMatching) {
    using Groups = std::optional<std::vector<std::string>>;
    using Group = std::optional<std::string>;
    struct Case {
        Group group;
        Groups groups;
        bool matches;
    };
    // A rule with no groups, or an empty list, matches any report, even one without a group.
    // Otherwise the group must equal a listed name exactly, so "a" fails against "A" and an empty
    // group string fails.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, std::vector<std::string>{}, true},
        {std::nullopt, std::vector<std::string>{"A"}, false},
        {"A", std::vector<std::string>{"A"}, true},
        {"a", std::vector<std::string>{"A"}, false},
        {"B", std::vector<std::string>{"A", "B"}, true},
        {"", std::vector<std::string>{"A"}, false},
        {"x", std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_matches_alarm(c.group, c.groups), c.matches) << c.group.value_or("None");
}

}  // namespace
}  // namespace tarnwick
