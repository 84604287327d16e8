// One MQTT message of the positioning product: its kind and its position reports.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "position_data/position_data.hpp"

namespace tarnwick {

struct Payload {
    std::string kind;  // "position" marks a position message; any text is read
    std::vector<PositionData> data;

    static constexpr std::string_view type_name = "Payload";
    static constexpr auto fields() {
        return std::tuple{json::required("kind", &Payload::kind).key("type"), json::required("data", &Payload::data)};
    }
};

}  // namespace tarnwick
