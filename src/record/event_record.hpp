// The alarm record of a raised alarm: what publication stores and announces for an event.
#pragma once

#include <string>
#include <vector>

#include "alarm/alarm_event.hpp"
#include "base/error.hpp"
#include "record/alarm_record.hpp"

namespace tarnwick {

// A "pending" record with a new id, the users and devices of the event's item (or, without one,
// of all its items, in order, duplicates kept) and the place of the first of them. Fails with
// "AlarmEvent item is None" or "AlarmEvent items is empty" when the event names no device.
Result<AlarmRecord> alarm_event_to_records(AlarmEvent event);

// The `user` of each position, in order.
std::vector<std::string> collect_item_strings(const std::vector<Position>& positions);

}  // namespace tarnwick
