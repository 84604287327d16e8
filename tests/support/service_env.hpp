// The built service as a process of a test: a free port for its HTTP API, and the environment
// that puts it on the test's back-ends under a prefix of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarnwick::test {

// A port that nothing listens on at the time of the call, below the kernel's ephemeral range so
// that no outgoing connection takes it before the test binds it.
std::uint16_t free_port();

// The back-ends a service process runs on.
struct Stores {
    std::string redis_uri;
    std::string mqtt_uri;
    std::string clickhouse_uri;  // with a database of the test's own
};

// The service's environment: keys under `prefix`, reports read from "<prefix>/in", alarms sent on
// "<prefix>/alarm", gateway messages on "<prefix>/up" and "<prefix>/down", the HTTP API on
// `http_port`, log lines from info level on, without colour.
std::map<std::string, std::optional<std::string>> service_env(const Stores& stores, const std::string& prefix,
                                                              std::uint16_t http_port);

}  // namespace tarnwick::test
