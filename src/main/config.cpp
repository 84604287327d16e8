// Builds the configuration record from TWC_* environment variables.
#include "main/config.hpp"

#include "base/decimal.hpp"
#include "base/utf8.hpp"

#include <cstdlib>
#include <string_view>

namespace tarnwick {
namespace {

// A value that is not valid UTF-8 counts as unset: read_or then uses its fallback, and alarm_topic
// stays empty.
std::optional<std::string> read(EnvLookup lookup, const char* name) {
    auto value = lookup(name);
    if (value && !valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string read_or(EnvLookup lookup, const char* name, const char* fallback) {
    auto value = read(lookup, name);
    return value ? std::move(*value) : std::string(fallback);
}

}  // namespace

// Copies the bytes getenv returns, so later changes to the environment do not touch the returned
// value.
std::optional<std::string> real_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// An optional sign, then decimal digits. "-5" gives −5 and "+8" gives 8; empty or faulty text
// gives 8.
std::int32_t parse_timezone(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The limit is 2^31, not 2^31 − 1, so "-2147483648" can be read; "+2147483648" then fails the
    // range check below and gives 8.
    const Decimal magnitude = parse_decimal(s, 2147483648ULL);
    if (magnitude.fault != DecimalFault::none) return 8;
    auto value = static_cast<std::int64_t>(magnitude.value);
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return 8;
    return static_cast<std::int32_t>(value);
}

Config config_from_env(EnvLookup lookup) {
    Config c;
    c.http_port = read_or(lookup, "TWC_HTTP_PORT", "7201");
    c.clickhouse_uri = read_or(lookup, "TWC_CLICKHOUSE_URI", DEFAULT_CLICKHOUSE_URI);
    c.mqtt_uri = read_or(lookup, "TWC_MQTT_URI", "mqtt://127.0.0.1");
    c.redis_uri = read_or(lookup, "TWC_REDIS_URI", "redis://127.0.0.1?protocol=resp3");
    c.redis_db = read_or(lookup, "TWC_REDIS_DB", "tarnwick");
    c.redis_binding_reverse_table = read_or(lookup, "TWC_REDIS_BINDING_REVERSE_TABLE", "tarnmoss:binding_reverse");
    c.redis_user_table = read_or(lookup, "TWC_REDIS_USER_TABLE", "tarnmoss:user");
    // No fallback: unset, or not UTF-8, leaves it without a value.
    c.alarm_topic = read(lookup, "TWC_ALARM_TOPIC");
    c.tarnvale_up_topic = read_or(lookup, "TWC_TARNVALE_UP_TOPIC", "qh/up/mbx");
    c.tarnvale_down_topic = read_or(lookup, "TWC_TARNVALE_DOWN_TOPIC", "qh/down/mbx");
    // Invalid text gives 8, the same as the default, so a bad value cannot be told apart from an
    // unset one.
    c.timezone = parse_timezone(read_or(lookup, "TWC_TIMEZONE", "8"));
    return c;
}

const Config& CONFIG() {
    // The environment is read on the first call only; later changes to it are never seen.
    static const Config config = config_from_env();  // thread-safe one-time initialisation
    return config;
}

}  // namespace tarnwick
