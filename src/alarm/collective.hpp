// Conditions of collective rules, tested periodically over the cached state of all devices. Every
// variant grades a device count (or a group size) by its level bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "alarm/levels.hpp"
#include "json/fields.hpp"

namespace tarnwick {

namespace collective {

// The number of devices in `fence`.
struct FenceInside {
    std::uint16_t fence = 0;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceInside::fence), json::required("levels", &FenceInside::levels)};
    }
    friend bool operator==(const FenceInside&, const FenceInside&) = default;
};

// The number of devices outside `fence`.
struct FenceOutside {
    std::uint16_t fence = 0;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceOutside::fence),
                          json::required("levels", &FenceOutside::levels)};
    }
    friend bool operator==(const FenceOutside&, const FenceOutside&) = default;
};

// The size of each group of neighbouring devices (within `max_distance` metres along both axes)
// inside one of `fences`.
struct FenceCongestion {
    std::vector<std::uint16_t> fences;
    AlarmLevels levels{};
    double max_distance = 0;
    static constexpr auto fields() {
        return std::tuple{json::required("fences", &FenceCongestion::fences),
                          json::required("levels", &FenceCongestion::levels),
                          json::required("max_distance", &FenceCongestion::max_distance)};
    }
    friend bool operator==(const FenceCongestion&, const FenceCongestion&) = default;
};

// As FenceCongestion, over the devices inside one of `areas`.
struct AreaCongestion {
    std::vector<std::uint16_t> areas;
    AlarmLevels levels{};
    double max_distance = 0;
    static constexpr auto fields() {
        return std::tuple{json::required("areas", &AreaCongestion::areas),
                          json::required("levels", &AreaCongestion::levels),
                          json::required("max_distance", &AreaCongestion::max_distance)};
    }
    friend bool operator==(const AreaCongestion&, const AreaCongestion&) = default;
};

}  // namespace collective

struct CollectiveAlarm : std::variant<collective::FenceInside, collective::FenceOutside, collective::FenceCongestion,
                                      collective::AreaCongestion> {
    using variant::variant;
    static constexpr std::string_view type_name = "CollectiveAlarm";
    static constexpr auto variants() {
        using namespace collective;
        return std::tuple{json::struct_variant<FenceInside>("FenceInside"),
                          json::struct_variant<FenceOutside>("FenceOutside"),
                          json::struct_variant<FenceCongestion>("FenceCongestion"),
                          json::struct_variant<AreaCongestion>("AreaCongestion")};
    }
    friend bool operator==(const CollectiveAlarm&, const CollectiveAlarm&) = default;
};

// For the collective task's log line:
// "FenceInside { fence: 3, levels: (Some((Some(1), Some(5))), None, None, None) }"
std::string debug_text(const CollectiveAlarm& alarm);

}  // namespace tarnwick
