// The per-device state bookkeeping: the new cached Position of a device from its previous one and
// one report. Pure, so that every rule of the bookkeeping is tested without Redis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "position_data/position.hpp"
#include "position_data/position_data.hpp"

namespace tarnwick {

// What changed with a report; the per-report checks run their edge-triggered rules only on these.
struct PositionChanges {
    bool fence_changed = false;
    bool sos_btn_raised = false;
    bool sos_fall_raised = false;
    bool battery_changed = false;
};

// Who a device belongs to at the time of the report (from the positioning product's hashes).
struct DeviceOwner {
    std::string user;
    std::optional<std::string> group;
};

// The first state of a device: the report's position with neutral SOS bits and a full battery, so
// that the first report never looks like a rise or a drop.
Position baseline_position(const PositionData& report, DeviceOwner owner);

struct DerivedPosition {
    Position position;
    PositionChanges changes;
    bool area_changed = false;
};

// The state of a known device after `report`.
DerivedPosition derive_position(const Position& cached, const PositionData& report, DeviceOwner owner);

// The group of a user from the user's JSON in the positioning product's user hash: the member
// "group" when it holds a string, else none. A text that is not JSON is an error.
Result<std::optional<std::string>> group_from_user_json(std::string_view user_json);

}  // namespace tarnwick
