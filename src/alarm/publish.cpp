// Alarm publication.
//
// The repeat-window entry is written before anything leaves the service, so an alarm counts as
// published even when a later step fails: a retry storm towards a failing store would otherwise
// flood the alarm topic and the devices. The steps after it never end the publication early,
// except an event that names no device; none of them waits for the network (the record goes to
// its batching writer, which announces it once stored; MQTT messages go to the client's queue,
// waiting a bounded time for room).
#include "alarm/publish.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "json/json.hpp"
#include "main/config.hpp"
#include "mqtt/publish.hpp"
#include "record/event_record.hpp"
#include "record/insert.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "sound/dispatch.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::alarm";
constexpr std::string_view REPEAT_WINDOW = "alarm_time_window";

}  // namespace

asio::awaitable<Result<void>> publish_alarm_event(AlarmEvent event, std::int64_t time_window_ms) {
    LOG_DEBUG(LOG, "Publishing alarm event: {}", event.alarm_id);

    redis::Pool& pool = redis::REDIS_POOL();
    const std::string field = event.alarm_id + ":" + std::to_string(event.item ? event.item->mac : 0);
    auto opened = co_await redis::hset_unless_within(pool, REPEAT_WINDOW, field, event.ts, time_window_ms);
    if (!opened) co_return std::move(opened).error();
    if (!*opened) co_return Result<void>();  // a repeat inside the window

    if (const auto& topic = CONFIG().alarm_topic) co_await mqtt::mqtt_publish(*topic, json::to_json(event));

    auto record = alarm_event_to_records(std::move(event));
    if (!record) co_return std::move(record).error();

    // The devices hear of the alarm at once; the record goes to its writer, which announces it to
    // the browsers once it is stored, so that an operator who acts on it at once finds it there.
    co_await send_alarm_to_devices(record->alarm_id, record->macs);
    insert_alarm_record(std::move(*record));
    co_return Result<void>();
}

}  // namespace tarnwick
