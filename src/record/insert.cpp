// The writer of alarm records, and the records it holds: each is announced once its INSERT has
// ended or has gone too long unanswered, and an action for one of them waits until it is stored.
// An INSERT's end announces all of its records at once; they go on the live channel at the pace its
// streams take them.
#include "record/insert.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/poll.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/service_writers.hpp"
#include "json/json.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::record";

constexpr clickhouse::BatchTexts RECORD_TEXTS{LOG, "alarm record", "Failed to end alarm record insert",
                                              "Inserted alarm record"};

// An announcement waits while some stream is this far behind ...
constexpr std::uint64_t PACE_BACKLOG = 64;  // half of the channel's ring
// ... but not longer than this: a stream that stays behind is a slow reader, which lags and loses
// messages as it would anyway, and is set aside, not waited for again until it has caught up.
constexpr auto PACE_LIMIT = std::chrono::milliseconds(100);
constexpr auto PACE_POLL = std::chrono::milliseconds(1);

std::atomic<AlarmRecordWriter*> SERVICE_WRITER{nullptr};

// An action's wait for a record: woken by a cancel posted to its own strand.
struct StoreWaiter {
    explicit StoreWaiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
};

struct HeldRecord {
    std::string announcement;  // the live message's data, until it is sent
    std::vector<std::shared_ptr<StoreWaiter>> waiters;
};

// The records the service writer holds, by id.
struct Held {
    std::mutex mutex;
    std::unordered_map<std::string, HeldRecord> records;
};

Held& held() {
    // Never destroyed: the writer's task may tell of a record until the process ends.
    static auto* h = new Held();
    return *h;
}

// The announcements of records, in the order their INSERTs ended, and the task that sends them.
struct Announcements {
    std::mutex mutex;
    std::deque<std::string> waiting;
    bool sending = false;
    asio::any_io_executor executor;  // of the writer
};

Announcements& announcements() {
    // Never destroyed: the writer's task may announce until the process ends.
    static auto* a = new Announcements();
    return *a;
}

asio::awaitable<void> send_announcements() {
    Announcements& a = announcements();
    web_sse::Broadcast& channel = web_sse::SSE_SENDER();
    for (;;) {
        std::string record_json;
        {
            std::lock_guard lock(a.mutex);
            if (a.waiting.empty()) {
                a.sending = false;
                co_return;
            }
            record_json = std::move(a.waiting.front());
            a.waiting.pop_front();
        }
        // A stream set aside stays aside across announcements until it catches up: the stream of a
        // client whose connection died costs the others one wait, not one per record.
        const auto caught_up = [&] { return channel.backlog() < PACE_BACKLOG; };
        if (!co_await poll_until(caught_up, std::chrono::steady_clock::now() + PACE_LIMIT, PACE_POLL))
            channel.set_aside_slow(PACE_BACKLOG);
        web_sse::notify_new_alarm_record(std::move(record_json));
    }
}

void announce(std::string record_json) {
    Announcements& a = announcements();
    asio::any_io_executor executor;
    {
        std::lock_guard lock(a.mutex);
        a.waiting.push_back(std::move(record_json));
        if (a.sending) return;
        a.sending = true;
        executor = a.executor;
    }
    asio::co_spawn(executor, send_announcements(), asio::detached);
}

void on_record_event(const std::string& id, clickhouse::RowEvent event) {
    std::string announcement;
    std::vector<std::shared_ptr<StoreWaiter>> waiters;
    {
        Held& h = held();
        std::lock_guard lock(h.mutex);
        auto it = h.records.find(id);
        if (it == h.records.end()) return;
        announcement = std::exchange(it->second.announcement, {});
        if (event != clickhouse::RowEvent::failed) {
            waiters = std::move(it->second.waiters);
            h.records.erase(it);
        }
    }
    if (!announcement.empty()) announce(std::move(announcement));
    for (auto& waiter : waiters) asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

}  // namespace

void start_alarm_record_writer(const asio::any_io_executor& executor, clickhouse::BatchLimits limits) {
    const clickhouse::Client* client = clickhouse::CLICKHOUSE_CLIENT();
    if (client == nullptr || SERVICE_WRITER.load() != nullptr) return;
    // A record is announced once its INSERT is acknowledged, and an action posted at once must find
    // it on its shard.
    auto writer = AlarmRecordWriter::start(executor, *client, AlarmRecord::TABLE, RECORD_TEXTS, limits,
                                           client->foreground_insert_settings());
    if (!writer) {
        LOG_ERROR(LOG, "Failed to create alarm record inserter: {}", writer.error().chain());
        return;
    }
    {
        Announcements& a = announcements();
        std::lock_guard lock(a.mutex);
        a.executor = executor;
    }
    // Never destroyed: records may be handed over until the process ends.
    AlarmRecordWriter* started = writer->release();
    clickhouse::register_service_writer(started->writer());
    SERVICE_WRITER.store(started);
}

AlarmRecordWriter* ALARM_RECORD_WRITER() { return SERVICE_WRITER.load(); }

void insert_alarm_record(AlarmRecord row) {
    std::string announcement = json::to_json(json::to_value(row));
    AlarmRecordWriter* writer = ALARM_RECORD_WRITER();
    if (writer == nullptr) {
        LOG_ERROR(LOG, "Failed to create alarm record inserter: {}", "the ClickHouse client is not set up");
        web_sse::notify_new_alarm_record(std::move(announcement));
        return;
    }
    {
        Held& h = held();
        std::lock_guard lock(h.mutex);
        h.records[row.id].announcement = std::move(announcement);
    }
    writer->add(row, [id = row.id](clickhouse::RowEvent event) { on_record_event(id, event); });
}

asio::awaitable<bool> wait_for_record_store(const std::string& id, std::chrono::steady_clock::duration limit) {
    auto waiter = std::make_shared<StoreWaiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_after(limit);
    Held& h = held();
    {
        std::lock_guard lock(h.mutex);
        auto it = h.records.find(id);
        if (it == h.records.end()) co_return true;
        // Registered under the lock, waited on before this strand runs anything else: a store
        // after this point posts a cancel that finds the wait below already started.
        it->second.waiters.push_back(waiter);
    }
    // The writer may be in a long pause after an outage: while an operator waits, it tries again
    // every second, so the action is answered soon after ClickHouse answers again.
    clickhouse::BatchWriter& writer = ALARM_RECORD_WRITER()->writer();
    writer.hurry();
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    writer.unhurry();
    std::lock_guard lock(h.mutex);
    auto it = h.records.find(id);
    if (it == h.records.end()) co_return true;
    std::erase(it->second.waiters, waiter);
    co_return false;
}

asio::awaitable<std::size_t> drain_alarm_records(std::chrono::steady_clock::time_point deadline) {
    AlarmRecordWriter* writer = ALARM_RECORD_WRITER();
    if (writer == nullptr) co_return 0;
    co_return co_await writer->writer().drain(deadline);
}

asio::awaitable<void> wait_for_record_announcements(std::chrono::steady_clock::time_point deadline) {
    Announcements& a = announcements();
    co_await poll_until(
        [&] {
            std::lock_guard lock(a.mutex);
            return !a.sending;
        },
        deadline, PACE_POLL);
}

}  // namespace tarnwick
