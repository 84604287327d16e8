// The configuration record, read once from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

struct Config {
    std::string http_port;
    std::string clickhouse_uri;
    std::string mqtt_uri;
    std::string redis_uri;
    std::string redis_db;
    std::string redis_binding_reverse_table;
    std::string redis_user_table;
    std::optional<std::string> alarm_topic;
    std::string tarnvale_up_topic;
    std::string tarnvale_down_topic;
    std::int32_t timezone = 8;
};

inline constexpr const char* DEFAULT_CLICKHOUSE_URI = "http://default@127.0.0.1:8123/tarnvale";

// Returns the variable's raw bytes, or nothing when it is unset.
using EnvLookup = std::optional<std::string> (*)(const char*);
std::optional<std::string> real_env(const char* name);

Config config_from_env(EnvLookup lookup = real_env);

// "+8", "-5", "0": whole hours; anything else (or out of the signed 32-bit range) gives 8.
std::int32_t parse_timezone(const std::string& text);

// The process-wide configuration, built from the real environment on first use.
const Config& CONFIG();

}  // namespace tarnwick
