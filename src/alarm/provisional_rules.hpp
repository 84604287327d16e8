// Stand-ins for the rule records until their own module lands; same names and fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/value.hpp"

namespace tarnwick {

// Named-field form of one level range, written as an object whose min and max may each be absent.
// AlarmLevels below holds each range as a plain pair instead.
struct LevelBounds {
    std::optional<std::uint64_t> min;
    std::optional<std::uint64_t> max;
    static constexpr std::string_view type_name = "LevelBounds";
    static constexpr auto fields() {
        return std::tuple{json::optional("min", &LevelBounds::min), json::optional("max", &LevelBounds::max)};
    }
};
using AlarmLevels = std::array<std::optional<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>>, 4>;

namespace individual {
// Sos and Fall carry no fields, so their field tuples are empty and each is written as an empty
// object.
struct Sos { static constexpr auto fields() { return std::tuple{}; } };
struct Fall { static constexpr auto fields() { return std::tuple{}; } };
struct Battery {
    // Threshold held in 8 bits, so only 0 to 255 can be stored.
    std::uint8_t battery = 0;
    static constexpr auto fields() { return std::tuple{json::required("battery", &Battery::battery)}; }
};
struct FenceInside {
    std::vector<std::uint16_t> fences;
    static constexpr auto fields() { return std::tuple{json::required("fences", &FenceInside::fences)}; }
};
struct FenceOutside {
    std::vector<std::uint16_t> fences;
    static constexpr auto fields() { return std::tuple{json::required("fences", &FenceOutside::fences)}; }
};
// exclude_prev_fences is optional rather than a plain vector, so an absent list stays
// distinguishable from an empty one.
struct FenceEnter {
    std::uint16_t fence = 0;
    std::optional<std::vector<std::uint16_t>> exclude_prev_fences;
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceEnter::fence),
                          json::optional("exclude_prev_fences", &FenceEnter::exclude_prev_fences)};
    }
};
struct FenceExit {
    std::uint16_t fence = 0;
    static constexpr auto fields() { return std::tuple{json::required("fence", &FenceExit::fence)}; }
};
// One fence with levels grading the stay, while FenceLeave below takes a list of fences with the
// same levels field.
struct FenceStay {
    std::uint16_t fence = 0;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceStay::fence), json::required("levels", &FenceStay::levels)};
    }
};
struct FenceLeave {
    std::vector<std::uint16_t> fences;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fences", &FenceLeave::fences), json::required("levels", &FenceLeave::levels)};
    }
};
}  // namespace individual

// The names in variants() are listed in the same order as the alternatives, so each name pairs
// with the alternative at its position.
struct IndividualAlarm
    : std::variant<individual::Sos, individual::Fall, individual::Battery, individual::FenceInside,
                   individual::FenceOutside, individual::FenceEnter, individual::FenceExit, individual::FenceStay,
                   individual::FenceLeave> {
    using variant::variant;
    static constexpr std::string_view type_name = "IndividualAlarm";
    static constexpr auto variants() {
        using namespace individual;
        return std::tuple{json::struct_variant<Sos>("Sos"),
                          json::struct_variant<Fall>("Fall"),
                          json::struct_variant<Battery>("Battery"),
                          json::struct_variant<FenceInside>("FenceInside"),
                          json::struct_variant<FenceOutside>("FenceOutside"),
                          json::struct_variant<FenceEnter>("FenceEnter"),
                          json::struct_variant<FenceExit>("FenceExit"),
                          json::struct_variant<FenceStay>("FenceStay"),
                          json::struct_variant<FenceLeave>("FenceLeave")};
    }
};

namespace collective {
// Collective condition: one fence, whose count of positions is graded by levels.
struct FenceInside {
    std::uint16_t fence = 0;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceInside::fence), json::required("levels", &FenceInside::levels)};
    }
};
}  // namespace collective

// A single alternative, written under the name FenceInside.
struct CollectiveAlarm : std::variant<collective::FenceInside> {
    using variant::variant;
    static constexpr std::string_view type_name = "CollectiveAlarm";
    static constexpr auto variants() { return std::tuple{json::struct_variant<collective::FenceInside>("FenceInside")}; }
};

// Both members are required: the interval between checks and the condition itself under "data".
struct CollectiveData {
    std::uint64_t check_interval_ms = 0;
    CollectiveAlarm data;
    static constexpr auto fields() {
        return std::tuple{json::required("check_interval_ms", &CollectiveData::check_interval_ms),
                          json::required("data", &CollectiveData::data)};
    }
};

// An expression text and the element of custom data it reads, both required.
struct CustomAlarm {
    std::string expr;
    std::uint64_t index = 0;
    static constexpr std::string_view type_name = "CustomAlarm";
    static constexpr auto fields() {
        return std::tuple{json::required("expr", &CustomAlarm::expr), json::required("index", &CustomAlarm::index, json::usize)};
    }
};

// Individual and Custom are declared through json::newtype and Collective through
// json::struct_variant, so Collective's fields sit under its name as one record.
struct AlarmData : std::variant<IndividualAlarm, CollectiveData, CustomAlarm> {
    using variant::variant;
    static constexpr std::string_view type_name = "AlarmData";
    static constexpr auto variants() {
        return std::tuple{json::newtype<IndividualAlarm>("Individual"), json::struct_variant<CollectiveData>("Collective"),
                          json::newtype<CustomAlarm>("Custom")};
    }
};

// Only id, level, time_window_ms and data are required; every other member may be absent.
struct Alarm {
    std::string id;
    std::uint8_t level = 0;
    // Signed length of the repeat window that publication is given for this rule's alarms.
    std::int64_t time_window_ms = 0;
    std::optional<std::string> cron;
    AlarmData data;
    std::optional<json::Value> extra;
    // Absent and empty both make the rule apply to every user, as group_matches_alarm decides.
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
};

}  // namespace tarnwick
