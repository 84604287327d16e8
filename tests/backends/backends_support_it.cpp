// The back-end helpers: shared servers from the environment, private ones that stop and restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "backends.hpp"

namespace tarnwick::test {
namespace {

int port_of(const std::string& uri) { return std::atoi(uri.substr(uri.rfind(':') + 1).c_str()); }

// One blocking request/answer exchange on loopback; empty when the connection fails.
std::string exchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

std::string redis_ping(int port) { return exchange(port, "PING\r\n"); }

TEST(BackendsSupport, SharedRedisAnswers) {
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", uri);
    EXPECT_EQ(redis_ping(port_of(uri)), "+PONG\r\n");
}

TEST(BackendsSupport, PrivateRedisStopsAndRestartsOnTheSamePort) {
    PrivateBackend redis("redis");
    const std::string uri = redis.get("TWC_TEST_REDIS_URI");
    const int port = port_of(uri);
    ASSERT_EQ(redis_ping(port), "+PONG\r\n");

    redis.stop();
    EXPECT_EQ(redis_ping(port), "");

    redis.restart();
    EXPECT_EQ(redis.get("TWC_TEST_REDIS_URI"), uri);
    EXPECT_EQ(redis_ping(port), "+PONG\r\n");
}

TEST(BackendsSupport, PrivateBackendIsGoneAfterDestruction) {
    int port = 0;
    {
        PrivateBackend redis("redis");
        port = port_of(redis.get("TWC_TEST_REDIS_URI"));
        ASSERT_EQ(redis_ping(port), "+PONG\r\n");
    }
    EXPECT_EQ(redis_ping(port), "");
}

TEST(BackendsSupport, PrivateClickHouseEndpointAnswersPing) {
    PrivateBackend ch("clickhouse");
    const std::string uri = ch.get("TWC_TEST_CLICKHOUSE_URI");
    EXPECT_EQ(uri.rfind("http://", 0), 0u);
    std::string answer = exchange(port_of(uri.substr(0, uri.size() - 1)),
                                  "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

TEST(BackendsSupport, UnknownKindThrowsWithTheScriptsMessage) {
    try {
        PrivateBackend bad("nosuchserver");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown kind nosuchserver"), std::string::npos) << e.what();
    }
}

TEST(BackendsSupport, GetOfAnAbsentVariableThrows) {
    PrivateBackend mqtt("mosquitto");
    EXPECT_EQ(mqtt.get("TWC_TEST_MQTT_URI").rfind("mqtt://127.0.0.1:", 0), 0u);
    EXPECT_THROW(mqtt.get("TWC_TEST_REDIS_URI"), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick::test
