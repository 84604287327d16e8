// The in-process alarm tests' world: the service's stores on the test back-ends.
#include "alarm_world.hpp"

#include <cstdlib>
#include <thread>

#include "alarm/reload.hpp"
#include "base/log.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse/sql.hpp"
#include "clickhouse_endpoint.hpp"
#include "mqtt/setup.hpp"
#include "record/insert.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"

namespace tarnwick::test {

using namespace std::chrono_literals;

// Called from the MQTT handler thread while tests read, so the lock guards every access to
// messages_.
void Inbox::add(std::string topic, std::string payload) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(std::move(topic), std::move(payload));
}

// Returns copies of the matching payloads, in arrival order, while holding the lock. A payload
// matches when the topic is equal and the payload contains needle; an empty needle matches every
// payload on the topic.
std::vector<std::string> Inbox::on(const std::string& topic, const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [t, p] : messages_)
        if (t == topic && p.find(needle) != std::string::npos) out.push_back(p);
    return out;
}

// Polls every 20 ms. After the limit it returns what it found, which can be fewer than n, so
// callers must check the count.
std::vector<std::string> Inbox::wait(const std::string& topic, const std::string& needle, std::size_t n,
                                     std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto found = on(topic, needle);
        if (found.size() >= n || std::chrono::steady_clock::now() > end) return found;
        std::this_thread::sleep_for(20ms);
    }
}

AlarmWorld::AlarmWorld(std::string_view stem) {
    auto redis_uri = backend_env("TWC_TEST_REDIS_URI");
    auto mqtt_uri = backend_env("TWC_TEST_MQTT_URI");
    auto clickhouse_uri = backend_env("TWC_TEST_CLICKHOUSE_URI");
    // Without all three back-ends, the constructor returns early and ready_ stays false.
    if (!redis_uri || !mqtt_uri || !clickhouse_uri) return;
    // The unique prefix names the Redis database setting, both Redis tables, the ClickHouse
    // database and every MQTT topic, so concurrent worlds do not share data.
    prefix = unique_name(stem);
    alarm_topic = prefix + "/alarm";
    setenv("TWC_REDIS_URI", redis_uri->c_str(), 1);
    setenv("TWC_REDIS_DB", prefix.c_str(), 1);
    setenv("TWC_REDIS_BINDING_REVERSE_TABLE", (prefix + "_binding").c_str(), 1);
    setenv("TWC_REDIS_USER_TABLE", (prefix + "_user").c_str(), 1);
    setenv("TWC_CLICKHOUSE_URI", clickhouse_uri_with_database(*clickhouse_uri, prefix).c_str(), 1);
    setenv("TWC_ALARM_TOPIC", alarm_topic.c_str(), 1);
    setenv("TWC_TARNVALE_UP_TOPIC", (prefix + "/up").c_str(), 1);
    setenv("TWC_TARNVALE_DOWN_TOPIC", (prefix + "/down").c_str(), 1);
    // Only errors are logged, which keeps test output short.
    log::install(log::parse_filter("error", nullptr), false);

    // The writer and the MQTT client start only after ClickHouse is set up. A failure here also
    // leaves ready_ false.
    if (!run(clickhouse::init_clickhouse()).ok()) return;
    start_alarm_record_writer(executor());
    // Subscribes to prefix/# (percent-encoded as %2F%23), which covers the alarm, up and down
    // topics.
    const std::string uri = *mqtt_uri + "?client_id=" + prefix + "&topic=" + prefix + "%2F%23";
    mqtt::setup_mqtt(executor(), uri, [this](std::string_view topic, std::string_view payload) {
        inbox.add(std::string(topic), std::string(payload));
        return []() -> boost::asio::awaitable<void> { co_return; }();
    });
    // Set last, so ready_ means every step above succeeded.
    ready_ = true;
}

Result<void> AlarmWorld::set_rules(const std::vector<std::string>& rules) {
    redis::FieldValues pairs;
    // Fields are named r0, r1 and so on, in vector order. An empty vector gives an empty list for
    // replace_hash.
    for (std::size_t i = 0; i < rules.size(); ++i) pairs.emplace_back("r" + std::to_string(i), rules[i]);
    auto stored = run(redis::replace_hash(redis::REDIS_POOL(), "alarm", pairs));
    // A failed store is returned before any reload, so the loaded settings stay as they were.
    if (!stored) return stored;
    return run(reload_alarm_settings());
}

// Polls every 100 ms for up to 5 seconds. It returns the last count, which can be below want.
std::uint64_t AlarmWorld::records(const std::string& alarm_id, std::uint64_t want) {
    auto end = std::chrono::steady_clock::now() + 5s;
    std::uint64_t n = stored_records(alarm_id);
    while (n < want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        n = stored_records(alarm_id);
    }
    return n;
}

std::uint64_t AlarmWorld::stored_records(const std::string& alarm_id) {
    // "final" counts each merged row once. The id is quoted by sql_string_literal, not pasted in
    // raw.
    auto n = run(clickhouse::CLICKHOUSE_CLIENT()->fetch_one<CountRow>(
        "select count() as count from alarm_records final where status = 'pending' and alarm_id = " +
        clickhouse::sql_string_literal(alarm_id)));
    EXPECT_TRUE(n.ok()) << n.error().chain();
    // A failed query marks the test failed and counts as 0.
    return n ? n->count : 0;
}

std::optional<std::int64_t> AlarmWorld::window_entry(const std::string& field) {
    // A failed read marks the test failed and gives nullopt, the same as a missing field.
    auto v = run(redis::hget_i64(redis::REDIS_POOL(), "alarm_time_window", field));
    EXPECT_TRUE(v.ok());
    return v ? *v : std::nullopt;
}

}  // namespace tarnwick::test
