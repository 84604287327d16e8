// Position messages through the receive task's handler, on the service's configured stores (real
// Redis): items in order, a failed item logged and passed over, other kinds and unreadable messages
// dropped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/json.hpp"
#include "main/config.hpp"
#include "position_data/cache_payload.hpp"
#include "position_data/position.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "support/backends.hpp"

namespace tarnwick {
namespace {

// Latitude and custom_data are null, which the readers accept as NaN and an empty list; the
// doubled braces are fmt escapes.
std::string item(std::uint64_t mac) {
    return fmt::format(
        R"({{"mac":{},"ts":1700000000000,"located_by":1,"reliability":1,"sos":0,"battery":50,)"
        R"("area":1,"fence":2,"latitude":null,"longitude":1.5,"height":0,"speed":0,"custom_data":null}})",
        mac);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Searching again from at + 1 also counts overlapping occurrences.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CachePayload, ItemsInOrderFailuresPassedOverOtherKindsDropped) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    // A random hex prefix from a seeded 64-bit Mersenne Twister keeps this run's keys apart from
    // others on the same Redis.
    const std::string prefix = fmt::format("twc_payload_it_{:x}", std::mt19937_64(std::random_device{}())());
    // CONFIG is built on first use, which is below.
    setenv("TWC_REDIS_URI", uri.c_str(), 1);
    setenv("TWC_REDIS_DB", prefix.c_str(), 1);
    setenv("TWC_REDIS_BINDING_REVERSE_TABLE", (prefix + "_binding").c_str(), 1);
    setenv("TWC_REDIS_USER_TABLE", (prefix + "_user").c_str(), 1);
    ASSERT_EQ(CONFIG().redis_db, prefix);
    log::Filter filter;
    filter.base = log::Level::info;
    log::install(filter, false);

    test::Runner runner;
    auto& pool = redis::REDIS_POOL();
    // Binds MACs 901 and 903 to users; 902 stays unbound so its item fails with "user not found".
    ASSERT_TRUE(runner
                    .run([&]() -> boost::asio::awaitable<Result<void>> {
                        auto conn = co_await redis::get_connection(pool);
                        if (!conn) co_return std::move(conn).error();
                        for (const char* mac : {"901", "903"}) {
                            redis::Command bind{"HSET", prefix + "_binding", mac, std::string("user-") + mac};
                            auto r = co_await redis::run_command(*conn, std::move(bind));
                            if (!r) co_return std::move(r).error();
                        }
                        co_return Result<void>();
                    })
                    .ok());

    struct Case {
        const char* name;
        std::string message;
        std::size_t payload_lines;
        std::size_t error_lines;
    };
    // Other kinds still log one payload line but store nothing, a message without data or not JSON
    // logs no payload line, and empty data logs the line with nothing to store.
    const Case cases[] = {
        {"three items, the second unbound",
         fmt::format(R"({{"type":"position","data":[{},{},{}]}})", item(901), item(902), item(903)), 1, 1},
        {"another kind", fmt::format(R"({{"type":"Position","data":[{}]}})", item(904)), 1, 0},
        {"kind with a blank", fmt::format(R"({{"type":"position ","data":[{}]}})", item(905)), 1, 0},
        {"empty data", R"({"type":"position","data":[]})", 1, 0},
        {"no data member", R"({"type":"position"})", 0, 0},
        {"not JSON", "\xff{", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        runner.run([&]() -> boost::asio::awaitable<void> { co_await handle_position_message("any/topic", c.message); });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count(out, "cache payload: Payload"), c.payload_lines) << out;
        EXPECT_EQ(count(out, "cache error: "), c.error_lines) << out;
        if (c.error_lines) {
            EXPECT_NE(out.find("cache error: user not found\n"), std::string::npos) << out;
        }
    }

    // Only 901 and 903 reach the "cache" hash, each carrying its bound user name.
    for (std::uint64_t mac : {901u, 902u, 903u, 904u, 905u}) {
        // Kept in a named local because the lazily started operation refers to it after this line.
        const std::string field = std::to_string(mac);  // outlives the lazily started operation
        auto text = runner.run([&]() { return redis::hget(pool, "cache", field); });
        ASSERT_TRUE(text.ok());
        const bool want = mac == 901 || mac == 903;
        ASSERT_EQ(text->has_value(), want) << mac;
        if (want) {
            auto p = json::from_json<Position>(**text);
            ASSERT_TRUE(p.ok());
            EXPECT_EQ(p->user, "user-" + std::to_string(mac));
        }
    }
}

}  // namespace
}  // namespace tarnwick
