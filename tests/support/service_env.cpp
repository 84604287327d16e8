// The built service's environment in tests, and a free port for it.
#include "service_env.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace tarnwick::test {

namespace {

// The lowest port of the kernel's ephemeral range, which every outgoing connection of the machine
// draws its local port from.
int ephemeral_low() {
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (int read = 0; range >> read && read > 0) low = read;
    return low;
}

bool can_bind(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

// A port below the ephemeral range, as scripts/backends picks them: a port the kernel handed out
// for port 0 comes from that range, where any outgoing connection of the machine (a client of the
// back-ends, of another test) may take it before the service under test binds it, seconds later
// when its start waits for a back-end. Ports this process handed out before are not given again.
std::uint16_t free_port() {
    static std::mutex mutex;
    static std::set<std::uint16_t> taken;
    static std::mt19937 random(std::random_device{}());
    const std::lock_guard lock(mutex);
    int top = ephemeral_low() - 1;
    if (top < 11000) top = 60000;  // a range starting that low leaves no room below it
    std::uniform_int_distribution<int> pick(10000, top);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (taken.contains(port) || !can_bind(port)) continue;
        taken.insert(port);
        return port;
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
