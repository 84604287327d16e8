// Records and actions stored over HTTP. Each is one awaited insert: the client's answer says
// whether the row was stored, and nothing is announced that was not stored. An action on a record
// that the alarm engine raised but its writer has not stored yet waits for that store: stored
// before its record, the action would change nothing.
#include "record/create.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/object_id.hpp"
#include "http/json_body.hpp"
#include "json/json.hpp"
#include "record/alarm_action.hpp"
#include "record/alarm_action_body.hpp"
#include "record/alarm_record.hpp"
#include "record/alarm_record_body.hpp"
#include "record/insert.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::record";

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Why one row could not be stored, in the words clients see after the 500.
struct InsertFailure {
    enum class Step { open, write, end } step;
    Error error;

    std::string text() const {
        switch (step) {
            case Step::open: return "failed to create clickhouse inserter: " + error.chain();
            case Step::write: return "failed to write clickhouse: " + error.chain();
            case Step::end: break;
        }
        return "failed to end clickhouse insert: " + error.chain();
    }
};

// One row, one insert, awaited until the server acknowledged it. A row that could not be
// written is never sent: the insert is dropped without being ended.
template <class Row>
asio::awaitable<std::optional<InsertFailure>> insert_row(const clickhouse::Client& client, const Row& row,
                                                         clickhouse::Settings settings = {}) {
    auto inserter = client.inserter<Row>(Row::TABLE, std::move(settings));
    if (!inserter) co_return InsertFailure{InsertFailure::Step::open, std::move(inserter).error()};
    if (auto written = inserter->write(row); !written)
        co_return InsertFailure{InsertFailure::Step::write, std::move(written).error()};
    if (auto ended = co_await inserter->end(); !ended)
        co_return InsertFailure{InsertFailure::Step::end, std::move(ended).error()};
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<http::Response> create_record(clickhouse::Client client, http::Request req) {
    auto body = http::json_body<AlarmRecordBody>(req);
    if (!body.ok()) co_return std::move(body.refusal());
    AlarmRecordBody& b = body.value();

    std::int64_t now = now_millis();
    AlarmRecord record{std::move(b.alarm_id), new_object_id(), b.level, "pending",
                       std::move(b.position), b.area,          b.fence, std::move(b.users),
                       std::move(b.macs),     b.data,          now,     now};
    // Announced once acknowledged, so the acknowledgement must mean the record is on its shard.
    // Logged with the text the client gets, not in the words of the alarm record writer, which
    // sends its records again: this one is not sent again.
    if (auto failed = co_await insert_row(client, record, client.foreground_insert_settings())) {
        LOG_ERROR(LOG, "Failed to create alarm record: {}", failed->text());
        co_return http::text_answer(500, failed->text());
    }

    web_sse::notify_new_alarm_record(json::to_json(json::to_value(record)));
    co_return http::json_answer(201, json::to_json(record));
}

asio::awaitable<http::Response> create_record_action(clickhouse::Client client, http::Request req) {
    auto record_id = http::path_param(req, "record_id");
    if (!record_id.ok()) co_return std::move(record_id.refusal());
    auto body = http::json_body<AlarmActionBody>(req);
    if (!body.ok()) co_return std::move(body.refusal());

    if (!co_await wait_for_record_store(record_id.value(), RECORD_STORE_WAIT)) {
        const std::string why =
            fmt::format("alarm record {} is not stored yet: ClickHouse has not taken it within {} ms",
                        record_id.value(), std::chrono::milliseconds(RECORD_STORE_WAIT).count());
        LOG_ERROR(LOG, "Failed to create alarm action: {}", why);
        co_return http::text_answer(500, why);
    }

    AlarmAction action{std::move(record_id.value()), std::move(body.value().status), std::move(body.value().remark),
                       now_millis()};
    // In the cluster form the record's new version (mv_alarm_update) is written by this INSERT: once
    // it is answered, the record is listed with its new status.
    if (auto failed = co_await insert_row(client, action, client.foreground_insert_settings())) {
        switch (failed->step) {
            case InsertFailure::Step::open:
                LOG_ERROR(LOG, "Failed to create alarm action inserter: {}", failed->error.chain());
                break;
            case InsertFailure::Step::write:
                LOG_ERROR(LOG, "Failed to write alarm action: {}", failed->error.chain());
                break;
            case InsertFailure::Step::end:
                LOG_ERROR(LOG, "Failed to end alarm action insert: {}", failed->error.chain());
                break;
        }
        co_return http::text_answer(500, failed->text());
    }
    LOG_INFO(LOG, "Inserted alarm action");

    web_sse::notify_new_alarm_action(json::to_json(json::to_value(action)));
    co_return http::empty_answer(204);
}

}  // namespace tarnwick
