// Alarm publication.
//
// The repeat-window entry is written before anything leaves the service, so an alarm counts as
// published even when a later step fails: a retry storm towards a failing store would otherwise
// flood the alarm topic and the devices. The steps after it never end the publication early,
// except an event that names no device.
#include "alarm/publish.hpp"

#include <limits>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "json/json.hpp"
#include "json/writer.hpp"
#include "main/config.hpp"
#include "mqtt/mqtt_client.hpp"
#include "record/event_record.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::alarm";
constexpr const char* RECORD_LOG = "tarnwick::record";
constexpr std::string_view REPEAT_WINDOW = "alarm_time_window";

// last + window without leaving the 64-bit range: a window too large to add means "for ever".
std::int64_t window_end(std::int64_t last, std::int64_t window) {
    std::int64_t end = 0;
    if (!__builtin_add_overflow(last, window, &end)) return end;
    return window > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

asio::awaitable<void> store_record(const AlarmRecord& record) {
    const clickhouse::Client* client = clickhouse::CLICKHOUSE_CLIENT();
    if (client == nullptr) {
        LOG_ERROR(RECORD_LOG, "Failed to create alarm record inserter: {}", "the ClickHouse client is not set up");
        co_return;
    }
    auto inserter = client->inserter<AlarmRecord>(AlarmRecord::TABLE);
    if (!inserter) {
        LOG_ERROR(RECORD_LOG, "Failed to create alarm record inserter: {}", inserter.error().chain());
        co_return;
    }
    if (auto written = inserter->write(record); !written)
        LOG_ERROR(RECORD_LOG, "Failed to write alarm record: {}", written.error().chain());
    auto ended = co_await inserter->end();
    if (ended) {
        LOG_INFO(RECORD_LOG, "Inserted alarm record");
    } else {
        LOG_ERROR(RECORD_LOG, "Failed to end alarm record insert: {}", ended.error().chain());
    }
}

}  // namespace

asio::awaitable<Result<void>> publish_alarm_event(AlarmEvent event, std::int64_t time_window_ms) {
    LOG_DEBUG(LOG, "Publishing alarm event: {}", event.alarm_id);

    redis::Pool& pool = redis::REDIS_POOL();
    const std::string field = event.alarm_id + ":" + std::to_string(event.item ? event.item->mac : 0);
    auto last = co_await redis::hget_i64(pool, REPEAT_WINDOW, field);
    if (!last) co_return std::move(last).error();
    if (*last && window_end(**last, time_window_ms) > event.ts) co_return Result<void>();
    auto written = co_await redis::hset(pool, REPEAT_WINDOW, field, event.ts);
    if (!written) co_return std::move(written).error();

    if (const auto& topic = CONFIG().alarm_topic) mqtt::mqtt_publish(*topic, json::to_json(event));

    auto record = alarm_event_to_records(std::move(event));
    if (!record) co_return std::move(record).error();

    co_await store_record(*record);

    std::string announced;
    json::write_value(announced, json::to_value(*record));
    web_sse::notify_new_alarm_record(std::move(announced));
    co_return Result<void>();
}

}  // namespace tarnwick
