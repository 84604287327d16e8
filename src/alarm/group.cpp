// Group matching of rules.
#include "alarm/group.hpp"

#include <algorithm>

#include "base/debug_text.hpp"
#include "base/log.hpp"

namespace tarnwick {

namespace {

// Log target shared by the alarm modules.
constexpr const char* LOG = "tarnwick::alarm";

// None | Some("a") | Some(["a", "b"])
std::string group_debug(std::optional<std::string_view> group) {
    if (!group) return "None";
    return "Some(" + debug_quoted(*group) + ")";
}

// Renders the optional list the way group_debug renders one group, for example Some(["a", "b"]).
// It is only used for the debug line.
std::string groups_debug(const std::optional<std::vector<std::string>>& groups) {
    if (!groups) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < groups->size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted((*groups)[i]);
    }
    out += "])";
    return out;
}

}  // namespace

bool group_matches_alarm(std::optional<std::string_view> group, const std::optional<std::vector<std::string>>& groups) {
    LOG_DEBUG(LOG, "group_matches_alarm, group: {}, groups: {}", group_debug(group), groups_debug(groups));
    // An absent or empty list makes the rule apply to every user, even one without a group. Only a
    // non-empty list needs a match.
    if (!groups || groups->empty()) return true;
    if (!group) return false;
    return std::find(groups->begin(), groups->end(), *group) != groups->end();
}

}  // namespace tarnwick
