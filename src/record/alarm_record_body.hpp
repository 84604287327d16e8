// The body of a request that creates an alarm record: what the operator supplies; the service adds
// the id, the status and the two times. Read with the path-tracking reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace tarnwick {

struct AlarmRecordBody {
    std::string alarm_id;
    std::uint8_t level = 0;
    std::vector<double> position;
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    std::vector<std::string> users;
    std::vector<std::uint64_t> macs;
    float data = 0;

    static constexpr std::string_view type_name = "AlarmRecordBody";
    static constexpr auto fields() {
        using B = AlarmRecordBody;
        return std::tuple{
            json::required("alarm_id", &B::alarm_id), json::required("level", &B::level),
            json::required("position", &B::position), json::required("area", &B::area),
            json::required("fence", &B::fence),       json::required("users", &B::users),
            json::required("macs", &B::macs),         json::required("data", &B::data),
        };
    }
};

}  // namespace tarnwick
