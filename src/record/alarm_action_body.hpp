// The body of a request that records an action on an alarm record. Read with the path-tracking
// reader; any text is taken for both members.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/fields.hpp"

namespace tarnwick {

struct AlarmActionBody {
    std::string status;
    std::string remark;

    static constexpr std::string_view type_name = "AlarmActionBody";
    static constexpr auto fields() {
        return std::tuple{json::required("status", &AlarmActionBody::status),
                          json::required("remark", &AlarmActionBody::remark)};
    }
};

}  // namespace tarnwick
