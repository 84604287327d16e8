// Whether a rule applies to a user's group; shared by the per-report checks and the collective
// tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Yes when the rule names no groups (absent or empty list); no for a user without a group; else
// whether the group is among them, byte for byte. Writes one debug line per call.
bool group_matches_alarm(std::optional<std::string_view> group, const std::optional<std::vector<std::string>>& groups);

}  // namespace tarnwick
