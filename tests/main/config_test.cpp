/*
 * Drives config_from_env through a lookup function over the file-level map FAKE_ENV, so the real
 * environment is never read. with() replaces the map and then builds a Config from it. Tests that
 * share FAKE_ENV therefore must not run concurrently.
 */
#include "main/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

std::map<std::string, std::string> FAKE_ENV;

// A name absent from the map returns nullopt, which the defaults test shows being treated as
// unset.
std::optional<std::string> fake_lookup(const char* name) {
    auto it = FAKE_ENV.find(name);
    if (it == FAKE_ENV.end()) return std::nullopt;
    return it->second;
}

Config with(std::map<std::string, std::string> env) {
    FAKE_ENV = std::move(env);
    return config_from_env(fake_lookup);
}

}  // namespace

TEST(Config, DefaultsFromAnEmptyEnvironment) {
    Config c = with({});
    EXPECT_EQ(c.http_port, "7201");
    EXPECT_EQ(c.clickhouse_uri, "http://default@127.0.0.1:8123/tarnvale");
    EXPECT_EQ(c.mqtt_uri, "mqtt://127.0.0.1");
    EXPECT_EQ(c.redis_uri, "redis://127.0.0.1?protocol=resp3");
    EXPECT_EQ(c.redis_db, "tarnwick");
    EXPECT_EQ(c.redis_binding_reverse_table, "tarnmoss:binding_reverse");
    EXPECT_EQ(c.redis_user_table, "tarnmoss:user");
    EXPECT_FALSE(c.alarm_topic.has_value());
    EXPECT_EQ(c.tarnvale_up_topic, "qh/up/mbx");
    EXPECT_EQ(c.tarnvale_down_topic, "qh/down/mbx");
    EXPECT_EQ(c.timezone, 8);
}

// An empty value counts as set. A value with an invalid UTF-8 byte falls back to the default.
// Spaces are kept as given.
TEST(Config, EmptyCountsAsSetAndInvalidUtf8AsUnset) {
    Config c = with(
        {{"TWC_ALARM_TOPIC", ""}, {"TWC_REDIS_DB", ""}, {"TWC_MQTT_URI", "mqtt://\xff"}, {"TWC_HTTP_PORT", " 80 "}});
    ASSERT_TRUE(c.alarm_topic.has_value());
    EXPECT_EQ(*c.alarm_topic, "");
    EXPECT_EQ(c.redis_db, "");
    EXPECT_EQ(c.mqtt_uri, "mqtt://127.0.0.1");
    EXPECT_EQ(c.http_port, " 80 ");  // used unchanged; the bind reports it
}

// Only an optional sign followed by decimal digits within int32 is accepted, leading zeros
// included. Anything else falls back to 8, e.g. "2147483648", which is one past INT32_MAX.
TEST(Config, TimezoneTable) {
    struct Case {
        const char* text;
        std::int32_t want;
    };
    const Case cases[] = {
        {"0", 0},
        {"+8", 8},
        {"-5", -5},
        {"-0", 0},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"", 8},
        {"+", 8},
        {"-", 8},
        {" 3", 8},
        {"3 ", 8},
        {"8.5", 8},
        {"08:00", 8},
        {"UTC", 8},
        {"2147483648", 8},
        {"-2147483649", 8},
        {"+-3", 8},
        {"99999999999999999999", 8},
        {"007", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with({{"TWC_TIMEZONE", c.text}}).timezone, c.want) << '"' << c.text << '"';
    }
}

}  // namespace tarnwick
