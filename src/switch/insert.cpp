// Inserts of area and fence change rows.
#include "switch/insert.hpp"

#include <string_view>

#include "base/log.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::switch";

template <class Row>
asio::awaitable<void> insert_one(const clickhouse::Client* client, std::string_view table, std::string_view what,
                                 const Row& row) {
    if (client == nullptr) {
        LOG_ERROR(LOG, "Failed to create {} switch inserter: {}", what, "the ClickHouse client is not set up");
        co_return;
    }
    auto inserter = client->inserter<Row>(table);
    if (!inserter) {
        LOG_ERROR(LOG, "Failed to create {} switch inserter: {}", what, inserter.error().chain());
        co_return;
    }
    if (auto written = inserter->write(row); !written)
        LOG_ERROR(LOG, "Failed to write {} switch: {}", what, written.error().chain());
    auto ended = co_await inserter->end();
    if (ended) {
        LOG_INFO(LOG, "Inserted {} switch", what);
    } else {
        LOG_ERROR(LOG, "Failed to end {} switch insert: {}", what, ended.error().chain());
    }
}

}  // namespace

asio::awaitable<void> insert_area_switch(const clickhouse::Client* client, AreaSwitch row) {
    co_await insert_one(client, "area_switches", "area", row);
}

asio::awaitable<void> insert_fence_switch(const clickhouse::Client* client, FenceSwitch row) {
    co_await insert_one(client, "fence_switches", "fence", row);
}

asio::awaitable<void> insert_area_switch(AreaSwitch row) {
    co_await insert_one(clickhouse::CLICKHOUSE_CLIENT(), "area_switches", "area", row);
}

asio::awaitable<void> insert_fence_switch(FenceSwitch row) {
    co_await insert_one(clickhouse::CLICKHOUSE_CLIENT(), "fence_switches", "fence", row);
}

}  // namespace tarnwick
