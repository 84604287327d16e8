// Debug text of collective conditions, derived from their declarations.
#include "alarm/collective.hpp"

#include "json/json.hpp"

namespace tarnwick {

std::string debug_text(const CollectiveAlarm& alarm) { return json::debug_text(alarm); }

}  // namespace tarnwick
