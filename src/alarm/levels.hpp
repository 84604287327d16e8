// Level bounds: four optional inclusive ranges that grade a measured count or duration into alarm
// levels 1 to 4. Kept as plain tuples so that every form (JSON arrays, value tree, debug text) is
// the tuple form without any code of their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick {

// The minimum (first) and the maximum (second); an absent side is unbounded.
using LevelBounds = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

// Levels 1, 2, 3 and 4 in this order; an absent entry is a level that is not configured.
using AlarmLevels = std::array<std::optional<LevelBounds>, 4>;

// The first level, in the order 1 to 4, whose entry holds the value (inclusive, unsigned); 0 when
// none does, which means no alarm. An entry with neither bound holds no value.
std::uint8_t classify_level(std::uint64_t value, const AlarmLevels& levels);

// "(Some((Some(1), Some(5))), None, None, None)"
std::string debug_text(const AlarmLevels& levels);

}  // namespace tarnwick
