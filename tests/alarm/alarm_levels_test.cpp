// Grading a measured value by level bounds: first matching level wins, bounds inclusive, an entry
// open on both sides matches nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "alarm/levels.hpp"

namespace {

using tarnwick::AlarmLevels;
using tarnwick::classify_level;
using tarnwick::LevelBounds;

constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
constexpr auto none = std::nullopt;

LevelBounds bounds(std::optional<std::uint64_t> min, std::optional<std::uint64_t> max) { return {min, max}; }

TEST(AlarmLevels, ClassifyLevel) {
    const AlarmLevels overlapping{bounds(10, 20), bounds(15, none), none, bounds(none, 5)};
    const AlarmLevels open{bounds(none, none), bounds(none, none), bounds(none, none), bounds(none, none)};
    const AlarmLevels inverted{bounds(9, 3), none, none, none};
    const AlarmLevels third_only{none, none, bounds(0, 0), none};
    const AlarmLevels extremes{bounds(max, none), bounds(none, 0), none, none};
    struct Case {
        const AlarmLevels* levels;
        std::uint64_t value;
        std::uint8_t want;
    };
    const std::vector<Case> cases = {
        {&overlapping, 0, 4},                           // maximum only, inclusive
        {&overlapping, 5, 4},   {&overlapping, 6, 0},   // between the ranges: no alarm
        {&overlapping, 9, 0},   {&overlapping, 10, 1},  // both bounds, inclusive at each end
        {&overlapping, 15, 1},                          // in levels 1 and 2: the first wins
        {&overlapping, 20, 1},  {&overlapping, 21, 2},  // minimum only
        {&overlapping, max, 2}, {&open, 0, 0},          // present but unbounded entries hold nothing
        {&open, max, 0},        {&inverted, 3, 0},      // minimum above maximum: empty range
        {&inverted, 6, 0},      {&inverted, 9, 0},     {&third_only, 0, 3}, {&third_only, 1, 0},
        {&extremes, max, 1},    {&extremes, 0, 2},     {&extremes, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_level(c.value, *c.levels), c.want)
            << "value " << c.value << " levels " << tarnwick::debug_text(*c.levels);
    }
    EXPECT_EQ(classify_level(0, AlarmLevels{}), 0);
    EXPECT_EQ(classify_level(max, AlarmLevels{}), 0);
}

}  // namespace
