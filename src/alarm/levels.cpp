// Grading a measured value by level bounds.
#include "alarm/levels.hpp"

#include <cstddef>

#include "json/json.hpp"

namespace tarnwick {

std::uint8_t classify_level(std::uint64_t value, const AlarmLevels& levels) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& entry = levels[i];
        if (!entry) continue;
        const auto& [min, max] = *entry;
        // Both sides open would match everything; operators mean "not configured" by it.
        if (!min && !max) continue;
        if (min && value < *min) continue;
        if (max && value > *max) continue;
        return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

std::string debug_text(const AlarmLevels& levels) { return json::debug_text(levels); }

}  // namespace tarnwick
