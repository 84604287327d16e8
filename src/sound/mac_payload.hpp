// Bytes for one field device (a device frame), delivered by the gateway over TCP or UDP.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace tarnwick {

struct MacPayload {
    std::uint64_t mac = 0;
    std::vector<std::uint8_t> data;  // written as an array of numbers 0-255, one per byte

    static constexpr std::string_view type_name = "MacPayload";
    static constexpr auto fields() {
        return std::tuple{json::required("mac", &MacPayload::mac), json::required("data", &MacPayload::data)};
    }
};

}  // namespace tarnwick
