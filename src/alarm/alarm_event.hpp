// A raised alarm as alarm publication sends it on the alarm topic: the rule, the level, the time, the
// state of the device (or devices) concerned and the measured value. Written, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "position_data/position.hpp"

namespace tarnwick {

struct AlarmEvent {
    std::string alarm_id;
    std::uint8_t level = 0;
    std::int64_t ts = 0;
    std::optional<Position> item;                // per-report checks
    std::optional<std::vector<Position>> items;  // group checks of collective rules
    float data = 0;                              // may be NaN; written as null then

    static constexpr std::string_view type_name = "AlarmEvent";
    static constexpr auto fields() {
        using E = AlarmEvent;
        return std::tuple{
            json::required("alarm_id", &E::alarm_id),
            json::required("level", &E::level),
            json::required("ts", &E::ts),
            json::optional("item", &E::item),
            json::optional("items", &E::items),
            json::required("data", &E::data),
        };
    }
};

}  // namespace tarnwick
