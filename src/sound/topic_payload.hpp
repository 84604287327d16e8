// A text that the gateway publishes on an MQTT topic of its own.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/fields.hpp"

namespace tarnwick {

struct TopicPayload {
    std::string topic;
    std::string data;

    static constexpr std::string_view type_name = "TopicPayload";
    static constexpr auto fields() {
        return std::tuple{json::required("topic", &TopicPayload::topic), json::required("data", &TopicPayload::data)};
    }
};

}  // namespace tarnwick
