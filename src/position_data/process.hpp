// The engine's entry for one position report: who the device belongs to, its cached state, the new
// state with its area/fence change rows, the write-back, then the per-report checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "position_data/derive.hpp"

namespace tarnwick {

namespace redis {
class Pool;
}
struct SwitchWriters;
class DeviceUsers;

// The service hash of each device's last state, one field per device that lives 7 days after
// the device's last report.
inline constexpr std::string_view STATE_CACHE = "cache";

// Where the state of devices lives.
struct StateStores {
    redis::Pool* redis = nullptr;
    std::string binding_table;          // device id -> user id (the positioning product's, unprefixed)
    std::string user_table;             // user id -> user JSON (likewise)
    SwitchWriters* switches = nullptr;  // nullptr: change rows are logged as not stored
    // The user of each device's last report, read beside the binding; nullptr: always after it.
    DeviceUsers* users = nullptr;
};

// REDIS_POOL, the configured hash names, SWITCH_WRITERS and the receive task's device users.
StateStores service_state_stores();

// The state a known device was left in, for the checks.
struct PositionUpdate {
    Position position;
    PositionChanges changes;
};

// Everything of one report up to and including the write-back. Nothing for a device seen for the
// first time (or whose cached state could not be read): its first state is stored and no check
// runs. Errors: the Redis or JSON error unchanged, or "user not found".
// Redis round trips: binding, cache read and the user of the device's last report together, then
// the write-back; a third (the bound user) when that user is not the one remembered for the device
// (none remembered yet, forgotten, or another user than last time).
boost::asio::awaitable<Result<std::optional<PositionUpdate>>> update_device_state(const StateStores& stores,
                                                                                  PositionData item);

// The per-report checks in their fixed order, the edge-triggered ones only on their change.
boost::asio::awaitable<void> run_position_checks(const Position& position, const PositionChanges& changes);

// update_device_state on the service's stores, followed by the per-report checks.
boost::asio::awaitable<Result<void>> process_position(PositionData item);

}  // namespace tarnwick
