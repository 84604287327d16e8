// Storing area and fence changes: one row per insert. A failed insert is logged and never fails
// the report that caused it; the report's state update goes on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"

namespace tarnwick {

namespace clickhouse {
class Client;
}

// On CLICKHOUSE_CLIENT.
boost::asio::awaitable<void> insert_area_switch(AreaSwitch row);
boost::asio::awaitable<void> insert_fence_switch(FenceSwitch row);

// On a given client; nullptr counts as an insert that cannot be created.
boost::asio::awaitable<void> insert_area_switch(const clickhouse::Client* client, AreaSwitch row);
boost::asio::awaitable<void> insert_fence_switch(const clickhouse::Client* client, FenceSwitch row);

}  // namespace tarnwick
