// The built service's environment in tests, and a free port for it.
#include "service_env.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::test {

std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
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
