// Cached device positions as the tests of the collective checks build them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "position_data/position.hpp"

namespace tarnwick::test {

using Macs = std::vector<std::uint64_t>;

// Device `mac` of user "u<mac>" in `group`, inside `fence` and `area`, at a place of its own.
inline Position device(std::uint64_t mac, std::optional<std::string> group, std::uint16_t fence, std::uint16_t area = 0,
                       double latitude = 30, double longitude = 120) {
    Position p;
    p.user = "u" + std::to_string(mac);
    p.group = std::move(group);
    p.mac = mac;
    p.fence = fence;
    p.area = area;
    p.latitude = latitude;
    p.longitude = longitude;
    return p;
}

// The devices of `positions`, in order.
inline Macs macs(const std::vector<Position>& positions) {
    Macs out;
    for (const auto& p : positions) out.push_back(p.mac);
    return out;
}

}  // namespace tarnwick::test
