// libFuzzer target of the JSON reader: any text is read as a value tree, as a list of alarm rules
// (rule routes) and as a position message (MQTT). Whatever is read and written back must read again
// to the same thing and write to the same text, rules also as the value tree of live events;
// reading with and without paths, and stopping after the value, must agree on what the text holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/alarm.hpp"
#include "json/json.hpp"
#include "position_data/payload.hpp"
#include "property.hpp"

namespace {

using namespace tarnwick;
using fuzz::require;

void value_tree(std::string_view text) {
    auto plain = json::from_json<json::Value>(text);
    auto tracked = json::from_json<json::Value>(text, {.track_path = true});
    require(plain.ok() == tracked.ok(), "a path-tracking read decides as a plain one");
    if (!plain) {
        const json::ReadError& e = plain.error();
        const json::ReadError& t = tracked.error();
        require(e.message == t.message && e.category == t.category && e.line == t.line && e.column == t.column,
                "a path-tracking read fails as a plain one does");
        return;
    }
    require(*plain == *tracked, "a path-tracking read gives the same value");
    auto prefix = json::from_json<json::Value>(text, {.stop_after_value = true});
    require(prefix.ok() && *prefix == *plain, "a value read whole is read alike when stopping after it");

    const std::string written = json::to_json(*plain);
    auto again = json::from_json<json::Value>(written);
    require(again.ok(), "a written value reads again");
    require(*again == *plain, "a written value reads back equal");
    require(json::to_json(*again) == written, "writing is stable");
}

void alarm_rules(std::string_view text) {
    auto plain = read_alarms(text);
    auto rules = read_alarms_tracking_path(text);
    require(plain.ok() == rules.ok(), "a path-tracking read of rules decides as a plain one");
    if (!rules) return;
    require(*plain == *rules, "a path-tracking read gives the same rules");
    // The live-event form: a value tree whose text reads back to the same tree.
    const json::Value announced = alarms_to_value(*rules);
    auto announced_again = json::from_json<json::Value>(json::to_json(announced));
    require(announced_again.ok() && *announced_again == announced, "announced rules read back equal");
    (void)json::debug_text(*rules);
    for (const Alarm& rule : *rules) {
        const std::string stored = write_alarm(rule);
        auto back = read_alarm(stored);
        require(back.ok(), "a stored rule reads again");
        require(*back == rule, "a stored rule reads back equal");
        require(write_alarm(*back) == stored, "storing a rule is stable");
    }
}

void position_message(std::string_view text) {
    auto payload = json::from_json<Payload>(text);
    if (!payload) return;
    const std::string written = json::to_json(*payload);
    auto again = json::from_json<Payload>(written);
    require(again.ok(), "a written position message reads again");
    require(json::to_json(*again) == written, "a position message reads back to the same text");
    (void)json::debug_text(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    value_tree(text);
    alarm_rules(text);
    position_message(text);
    return 0;
}
