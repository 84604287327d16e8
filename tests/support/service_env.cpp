// The built service's environment in tests, and a free port for it.
#include "service_env.hpp"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "process.hpp"

namespace tarnwick::test {

// A port below the ephemeral range, from the picker that gives the back-ends theirs: a port the
// kernel hands out for port 0 comes from that range, where any outgoing connection of the machine (a
// client of the back-ends, of another test) may take it before the service under test binds it,
// seconds later when its start waits for a back-end. Ports this process handed out before are not
// given again.
std::uint16_t free_port() {
    static std::mutex mutex;
    static std::set<std::uint16_t> taken;
    const std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const Outcome picked = run({std::string(TWC_SOURCE_DIR) + "/scripts/backends", "port"});
        if (picked.status != 0) throw std::runtime_error("scripts/backends port failed: " + picked.err);
        const auto port = static_cast<std::uint16_t>(std::stoi(picked.out));
        if (taken.insert(port).second) return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

std::map<std::string, std::optional<std::string>> service_env(const Stores& stores, const std::string& prefix,
                                                              std::uint16_t http_port) {
    return {{"TWC_CLICKHOUSE_URI", stores.clickhouse_uri},
            {"TWC_REDIS_URI", stores.redis_uri},
            {"TWC_REDIS_DB", prefix},
            {"TWC_REDIS_BINDING_REVERSE_TABLE", prefix + "_binding"},
            {"TWC_REDIS_USER_TABLE", prefix + "_user"},
            {"TWC_MQTT_URI", stores.mqtt_uri + "?client_id=" + prefix + "&topic=" + prefix + "%2Fin"},
            {"TWC_ALARM_TOPIC", prefix + "/alarm"},
            {"TWC_TARNVALE_UP_TOPIC", prefix + "/up"},
            {"TWC_TARNVALE_DOWN_TOPIC", prefix + "/down"},
            {"TWC_HTTP_PORT", std::to_string(http_port)},
            {"TWC_LOG", "info"},
            {"NO_COLOR", "1"}};
}

}  // namespace tarnwick::test
