// The writers of area and fence change rows.
#include "switch/insert.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/service_writers.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::switch";

// The log texts given to the area writer when it is started.
constexpr clickhouse::BatchTexts AREA_TEXTS{LOG, "area switch", "Failed to end area switch insert",
                                            "Inserted area switch"};
constexpr clickhouse::BatchTexts FENCE_TEXTS{LOG, "fence switch", "Failed to end fence switch insert",
                                             "Inserted fence switch"};

// This stays nullptr until start_service_switch_writers has started and registered the writers;
// after that it always points to them.
std::atomic<SwitchWriters*> SERVICE_WRITERS{nullptr};

}  // namespace

asio::awaitable<std::size_t> SwitchWriters::drain(std::chrono::steady_clock::time_point deadline) {
    // Only writers that started are drained; the result is the count of rows they could not store
    // before the deadline.
    std::vector<clickhouse::BatchWriter*> writers;
    if (area) writers.push_back(&area->writer());
    if (fence) writers.push_back(&fence->writer());
    co_return co_await clickhouse::drain_writers(writers, deadline);
}

std::unique_ptr<SwitchWriters> start_switch_writers(const asio::any_io_executor& executor,
                                                    const clickhouse::Client& client, clickhouse::BatchLimits limits) {
    auto writers = std::make_unique<SwitchWriters>();
    // Only a table name that is not a plain identifier is refused, and ours are fixed ones; should it
    // happen, that writer is left unset and each of its rows is logged as not stored.
    auto area = clickhouse::RowWriter<AreaSwitch>::start(executor, client, AreaSwitch::TABLE, AREA_TEXTS, limits);
    if (area) writers->area = std::move(*area);
    else LOG_ERROR(LOG, "Failed to create area switch inserter: {}", area.error().chain());
    auto fence = clickhouse::RowWriter<FenceSwitch>::start(executor, client, FenceSwitch::TABLE, FENCE_TEXTS, limits);
    if (fence) writers->fence = std::move(*fence);
    else LOG_ERROR(LOG, "Failed to create fence switch inserter: {}", fence.error().chain());
    return writers;
}

void start_service_switch_writers(const asio::any_io_executor& executor) {
    const clickhouse::Client* client = clickhouse::CLICKHOUSE_CLIENT();
    // With no ClickHouse client, or on a second call, this does nothing.
    if (client == nullptr || SERVICE_WRITERS.load() != nullptr) return;
    // Never destroyed: rows may be handed over until the process ends.
    SwitchWriters* started = start_switch_writers(executor, *client).release();
    // The writers are registered before the pointer is published, so every writer that
    // SWITCH_WRITERS exposes is already included in the final drain.
    if (started->area) clickhouse::register_service_writer(started->area->writer());
    if (started->fence) clickhouse::register_service_writer(started->fence->writer());
    SERVICE_WRITERS.store(started);
}

SwitchWriters* SWITCH_WRITERS() { return SERVICE_WRITERS.load(); }

void insert_area_switch(SwitchWriters* writers, const AreaSwitch& row) {
    // The row is dropped with an error log, and the caller gets nothing back either way.
    if (writers == nullptr || !writers->area) {
        LOG_ERROR(LOG, "Failed to create area switch inserter: {}", "the ClickHouse client is not set up");
        return;
    }
    // add only queues the row; the writer batches it and logs whether it was stored.
    writers->area->add(row);
}

void insert_fence_switch(SwitchWriters* writers, const FenceSwitch& row) {
    if (writers == nullptr || !writers->fence) {
        LOG_ERROR(LOG, "Failed to create fence switch inserter: {}", "the ClickHouse client is not set up");
        return;
    }
    writers->fence->add(row);
}

}  // namespace tarnwick
