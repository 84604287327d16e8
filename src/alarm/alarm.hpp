// Alarm rules as operators configure them: the rule record, its kind and the custom-rule
// condition. Stored one per id as JSON text in the rule hash, read back as one list by the rule
// load, received as a list by the rule routes and announced as a value tree to browsers.
//
//   auto rules = read_alarms(hash_values_text);                // rule load
//   auto body = read_alarms_tracking_path(request_body);       // "[2].data.Individual...: ..."
//   if (!body) return body.error().text();
//   std::string stored = write_alarm(rule);                    // one hash entry
//   json::Value announced = alarms_to_value(rules);            // live event, keys sorted
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "alarm/collective.hpp"
#include "alarm/individual.hpp"
#include "json/error.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"

namespace tarnwick {

// An expression over the element `index` of a device's custom-data lists. The text is compiled at
// rule load, never looked into here.
struct CustomAlarm {
    std::string expr;
    std::size_t index = 0;

    static constexpr std::string_view type_name = "CustomAlarm";
    static constexpr auto fields() {
        return std::tuple{json::required("expr", &CustomAlarm::expr),
                          json::required("index", &CustomAlarm::index, json::usize)};
    }
    friend bool operator==(const CustomAlarm&, const CustomAlarm&) = default;
};

// The content of a collective rule: its condition and the period of its own checking task.
struct CollectiveRule {
    std::uint64_t check_interval_ms = 0;
    CollectiveAlarm data;

    static constexpr auto fields() {
        return std::tuple{json::required("check_interval_ms", &CollectiveRule::check_interval_ms),
                          json::required("data", &CollectiveRule::data)};
    }
    friend bool operator==(const CollectiveRule&, const CollectiveRule&) = default;
};

struct AlarmData : std::variant<IndividualAlarm, CollectiveRule, CustomAlarm> {
    using variant::variant;
    static constexpr std::string_view type_name = "AlarmData";
    static constexpr auto variants() {
        return std::tuple{json::newtype<IndividualAlarm>("Individual"),
                          json::struct_variant<CollectiveRule>("Collective"), json::newtype<CustomAlarm>("Custom")};
    }
    friend bool operator==(const AlarmData&, const AlarmData&) = default;
};

// One rule. A plain value: copying it copies everything it holds (texts, groups, lists, level
// bounds, the whole `extra` tree), so the rule tables never share parts. Absent and empty `cron`
// and `groups` behave alike in the engine but are stored back as they came (null vs "" or []).
struct Alarm {
    std::string id;
    std::uint8_t level = 0;
    std::int64_t time_window_ms = 0;
    std::optional<std::string> cron;
    AlarmData data;
    std::optional<json::Value> extra;
    std::optional<std::vector<std::string>> groups;
    std::optional<std::uint8_t> sound;
    std::optional<std::string> tts;

    static constexpr std::string_view type_name = "Alarm";
    static constexpr auto fields() {
        return std::tuple{json::required("id", &Alarm::id),
                          json::required("level", &Alarm::level),
                          json::required("time_window_ms", &Alarm::time_window_ms),
                          json::optional("cron", &Alarm::cron),
                          json::required("data", &Alarm::data),
                          json::optional("extra", &Alarm::extra),
                          json::optional("groups", &Alarm::groups),
                          json::optional("sound", &Alarm::sound),
                          json::optional("tts", &Alarm::tts)};
    }
    friend bool operator==(const Alarm&, const Alarm&) = default;
};

// Readers of one rule and of a JSON array of rules. The plain ones serve the rule load; the
// path-tracking ones serve request bodies, their error text beginning with the path of the failing
// value ("[2].data.Individual.Battery.battery: "). Only whitespace may follow the value.
json::ReadResult<Alarm> read_alarm(std::string_view text);
json::ReadResult<Alarm> read_alarm_tracking_path(std::string_view text);
json::ReadResult<std::vector<Alarm>> read_alarms(std::string_view text);
json::ReadResult<std::vector<Alarm>> read_alarms_tracking_path(std::string_view text);

// Compact JSON text, keys in declaration order, absent optional fields as null: a rule hash entry.
std::string write_alarm(const Alarm& alarm);

// Value trees, every object's keys in ascending order: the form embedded in live events.
json::Value alarm_to_value(const Alarm& alarm);
json::Value alarms_to_value(const std::vector<Alarm>& alarms);

}  // namespace tarnwick
