// A quick read of a cached position for the collective checks, which look at a few members of
// every cached value but need whole records only for the few that go into an alarm.
//
//   PositionSkimmer skimmer;
//   PositionSkim s;
//   for (const auto& [device, text] : pairs)
//       if (skimmer.skim(text, s) && s.fence == 3) ...  // s.group valid until the next skim
//
// The text is still read through to its end: a value counts exactly when json::from_json<Position>
// reads it. The writer's own layout is checked in one pass without building the record; anything
// else (other key order, whitespace, escapes, numbers near a range end) is left to the full reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct PositionSkim {
    std::optional<std::string_view> group;
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    double longitude = 0;
    double latitude = 0;
};

class PositionSkimmer {
public:
    // True when `text` reads as a Position, with that Position's members in `out`; false, and `out`
    // unspecified, when it does not. The group's text stays valid until the next call.
    bool skim(std::string_view text, PositionSkim& out);

private:
    std::string group_;  // the group of a text that took the full reader
};

}  // namespace tarnwick
