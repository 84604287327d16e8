// The back-end helpers: shared servers from the environment, private ones that stop and restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "backends.hpp"

namespace tarnwick::test {
namespace {

int port_of(const std::string& uri) { return std::atoi(uri.substr(uri.rfind(':') + 1).c_str()); }

// One blocking request/answer exchange on loopback; empty when the connection fails. With
// `to_end`, reads until the peer closes (an HTTP request with "Connection: close").
std::string exchange(int port, const std::string& request, bool to_end = false) {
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
        char buf[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            if (!to_end) break;
        }
    }
    close(fd);
    return answer;
}

std::string redis_ping(int port) { return exchange(port, "PING\r\n"); }

// The endpoint's URI is http://user:password@127.0.0.1:port/.
struct HttpTarget {
    int port;
    std::string user, password;
};

HttpTarget http_target(const std::string& uri) {
    auto at = uri.find('@');
    auto colon = uri.find(':', 7);
    return {port_of(uri.substr(0, uri.size() - 1)), uri.substr(7, colon - 7), uri.substr(colon + 1, at - colon - 1)};
}

// The answer's body (after the header block), or "" when the connection failed.
std::string http_post(const HttpTarget& t, const std::string& statement) {
    std::string request = "POST / HTTP/1.0\r\nX-ClickHouse-User: " + t.user + "\r\nX-ClickHouse-Key: " + t.password +
                          "\r\nContent-Length: " + std::to_string(statement.size()) + "\r\n\r\n" + statement;
    std::string answer = exchange(t.port, request, true);
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
}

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
    std::string answer =
        exchange(port_of(uri.substr(0, uri.size() - 1)), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

TEST(BackendsSupport, PrivateBackendOfADeadProcessIsStopped) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process that dies without running any destructor.
        close(fds[0]);
        int port = 0;
        try {
            auto* leaked = new PrivateBackend("redis");
            port = port_of(leaked->get("TWC_TEST_REDIS_URI"));
        } catch (...) {
        }
        (void)!write(fds[1], &port, sizeof port);
        _exit(0);
    }
    close(fds[1]);
    int port = 0;
    ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(fds[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    ASSERT_NE(port, 0);

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (redis_ping(port) == "+PONG\r\n" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(redis_ping(port), "");
}

TEST(BackendsSupport, PrivateClickHouseKeepsItsDataOverARestart) {
    PrivateBackend ch("clickhouse");
    const HttpTarget t = http_target(ch.get("TWC_TEST_CLICKHOUSE_URI"));
    ASSERT_EQ(http_post(t, "CREATE TABLE kept (a String) ENGINE = MergeTree ORDER BY a"), "");
    ASSERT_EQ(http_post(t, "INSERT INTO kept VALUES ('before restart')"), "");

    ch.stop();
    EXPECT_EQ(http_post(t, "SELECT 1"), "");

    ch.restart();
    EXPECT_EQ(http_post(t, "SELECT a FROM kept"), "before restart\n");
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
