// Reading, writing and value trees of alarm rules, all derived from the declarations.
#include "alarm/alarm.hpp"

#include "json/json.hpp"

namespace tarnwick {

json::ReadResult<Alarm> read_alarm(std::string_view text) { return json::from_json<Alarm>(text); }

json::ReadResult<Alarm> read_alarm_tracking_path(std::string_view text) {
    return json::from_json<Alarm>(text, {.track_path = true});
}

// The plain and path-tracking list readers differ only in the track_path option; the JSON fuzz
// target requires both to accept the same texts and give equal rules.
json::ReadResult<std::vector<Alarm>> read_alarms(std::string_view text) {
    return json::from_json<std::vector<Alarm>>(text);
}

json::ReadResult<std::vector<Alarm>> read_alarms_tracking_path(std::string_view text) {
    return json::from_json<std::vector<Alarm>>(text, {.track_path = true});
}

// This text must read back through read_alarm to an equal rule and then write to the same text
// again; the JSON fuzz target checks both for every rule it reads.
std::string write_alarm(const Alarm& alarm) { return json::to_json(alarm); }

json::Value alarm_to_value(const Alarm& alarm) { return json::to_value(alarm); }

json::Value alarms_to_value(const std::vector<Alarm>& alarms) { return json::to_value(alarms); }

}  // namespace tarnwick
