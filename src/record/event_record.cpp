// Alarm events to alarm records.
#include "record/event_record.hpp"

#include <utility>

#include "base/clock.hpp"
#include "base/object_id.hpp"

namespace tarnwick {

std::vector<std::string> collect_item_strings(const std::vector<Position>& positions) {
    std::vector<std::string> users;
    users.reserve(positions.size());
    for (const Position& p : positions) users.push_back(p.user);
    return users;
}

// `item` wins over `items`: when both are set, only the item's user and mac are kept. `first`
// points into `event`, which this function owns by value, so it stays valid while the record is
// filled; moving alarm_id later does not touch it.
Result<AlarmRecord> alarm_event_to_records(AlarmEvent event) {
    AlarmRecord record;
    const Position* first = nullptr;
    if (event.item) {
        first = &*event.item;
        record.users = {event.item->user};
        record.macs = {event.item->mac};
    } else if (!event.items) {
        return Error("AlarmEvent item is None");
    } else if (event.items->empty()) {
        return Error("AlarmEvent items is empty");
    } else {
        first = &event.items->front();
        record.users = collect_item_strings(*event.items);
        record.macs.reserve(event.items->size());
        for (const Position& p : *event.items) record.macs.push_back(p.mac);
    }
    record.alarm_id = std::move(event.alarm_id);
    record.id = new_object_id();
    record.level = event.level;
    record.status = "pending";
    // The first device's place, in the order longitude, latitude, height, with height widened to
    // double.
    record.position = {first->longitude, first->latitude, static_cast<double>(first->height)};
    record.area = first->area;
    record.fence = first->fence;
    record.data = event.data;
    record.created_at = now_millis();
    // The first version's update time equals its creation time.
    record.updated_at = record.created_at;
    return record;
}

}  // namespace tarnwick
