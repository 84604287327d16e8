// The writer of alarm records.
#include "record/insert.hpp"

#include <atomic>
#include <utility>

#include "base/log.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/service_writers.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::record";

constexpr clickhouse::BatchTexts RECORD_TEXTS{LOG, "alarm record", "Failed to end alarm record insert",
                                              "Inserted alarm record"};

std::atomic<AlarmRecordWriter*> SERVICE_WRITER{nullptr};

}  // namespace

void start_alarm_record_writer(const asio::any_io_executor& executor, clickhouse::BatchLimits limits) {
    const clickhouse::Client* client = clickhouse::CLICKHOUSE_CLIENT();
    if (client == nullptr || SERVICE_WRITER.load() != nullptr) return;
    auto writer = AlarmRecordWriter::start(executor, *client, AlarmRecord::TABLE, RECORD_TEXTS, limits);
    if (!writer) {
        LOG_ERROR(LOG, "Failed to create alarm record inserter: {}", writer.error().chain());
        return;
    }
    // Never destroyed: records may be handed over until the process ends.
    AlarmRecordWriter* started = writer->release();
    clickhouse::register_service_writer(started->writer());
    SERVICE_WRITER.store(started);
}

AlarmRecordWriter* ALARM_RECORD_WRITER() { return SERVICE_WRITER.load(); }

void insert_alarm_record(AlarmRecord row) {
    AlarmRecordWriter* writer = ALARM_RECORD_WRITER();
    if (writer == nullptr) {
        LOG_ERROR(LOG, "Failed to create alarm record inserter: {}", "the ClickHouse client is not set up");
        return;
    }
    writer->add(row);
}

asio::awaitable<std::size_t> drain_alarm_records(std::chrono::steady_clock::time_point deadline) {
    AlarmRecordWriter* writer = ALARM_RECORD_WRITER();
    if (writer == nullptr) co_return 0;
    co_return co_await writer->writer().drain(deadline);
}

}  // namespace tarnwick
