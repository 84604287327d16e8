// The whole service started as a process against the real back-ends: the order of the start-up
// steps, a busy HTTP port, and a ClickHouse that answers late.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backends.hpp"
#include "process.hpp"
#include "service_env.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// A listening socket on 0.0.0.0 (how the service binds), closed by the destructor.
struct HeldPort {
    // Listening socket, kept open for the object's whole life so that the port stays taken; -1
    // until socket() returns.
    int fd = -1;
    // Port the kernel picked, in host byte order.
    std::uint16_t port = 0;
    HeldPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // sin_port is left at zero, so bind takes a port the kernel picks, on every interface, the
        // same address the service binds to.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 1);
        socklen_t len = sizeof addr;
        // Reads back the port the kernel chose, because bind was given zero.
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    // Closing the socket frees the port once the test that holds it ends.
    ~HeldPort() { close(fd); }
};

// True only when a TCP connect to the port on loopback succeeds; it tells whether the service's
// HTTP listener is open yet.
bool port_open(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The ClickHouse URI with a database of this test's own.
std::string with_database(std::string uri, const std::string& db) {
    while (!uri.empty() && uri.back() == '/') uri.pop_back();
    return uri + "/" + db;
}

// Tests overwrite single entries of this map afterwards; one sets TWC_LOG to nullopt to leave the
// service's default log filter in force.
std::map<std::string, std::optional<std::string>> service_env(const std::string& clickhouse, const std::string& redis,
                                                              const std::string& mqtt, std::uint16_t port) {
    return {{"TWC_CLICKHOUSE_URI", clickhouse},
            {"TWC_REDIS_URI", redis},
            {"TWC_REDIS_DB", "startup_it"},
            {"TWC_MQTT_URI", mqtt + "?topic=startup_it/in"},
            {"TWC_HTTP_PORT", std::to_string(port)},
            {"TWC_LOG", "debug"},
            {"NO_COLOR", "1"}};
}

}  // namespace

TEST(Startup, StepsRunInOrderAndTheServerListens) {
    std::string clickhouse, redis, mqtt;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    // The port is chosen before the start so that the expected "listening" line can be built from
    // it.
    std::uint16_t port = free_port();
    Child service({TWC_BINARY}, service_env(with_database(clickhouse, "startup_it"), redis, mqtt, port));

    const std::string listening = "HTTP Server listening on 0.0.0.0:" + std::to_string(port);
    // Allows 60 s because start-up waits on each back-end in turn; both output streams are printed
    // on failure.
    ASSERT_TRUE(service.wait_for_output(listening, 60s)) << service.out() << service.err();
    EXPECT_TRUE(port_open(port));

    // Each entry is searched from where the previous one was found, so the loop checks the order
    // of the lines as well as that they are there.
    const std::vector<std::string> in_order = {
        " INFO tarnwick::clickhouse: Connecting to ClickHouse at ",
        " INFO tarnwick::clickhouse: ClickHouse initialized successfully",
        " INFO tarnwick::redis: Initializing Redis...",
        " INFO tarnwick::redis: Redis initialized",
        " INFO tarnwick::mqtt: Connecting to MQTT broker at (\"127.0.0.1\", ",
        " INFO tarnwick::http: " + listening,
    };
    std::string out = service.out();
    std::size_t at = 0;
    for (const auto& line : in_order) {
        auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found;
    }
    // The "Connected" line is not in the ordered list and may come after the listener line, so it
    // is awaited on its own.
    EXPECT_TRUE(service.wait_for_output(" INFO tarnwick::mqtt: Connected to MQTT broker", 10s)) << service.out();
    EXPECT_TRUE(service.running());
}

TEST(Startup, UnusablePortEndsTheProcessWithAnErrorNamingTheAddress) {
    std::string clickhouse, redis, mqtt;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    // Held for the whole loop so that the first case's port stays busy while the service tries to
    // bind it.
    HeldPort busy;
    struct Case {
        std::string port;
        std::string error;  // the whole of standard error
    };
    const std::vector<Case> cases = {
        {std::to_string(busy.port),
         "Error: cannot listen on 0.0.0.0:" + std::to_string(busy.port) + ": Address already in use\n"},
        {"abc", "Error: cannot listen on 0.0.0.0:abc: invalid port value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // The port of 0 is replaced on the next line by each case's value.
        auto env = service_env(with_database(clickhouse, "startup_it"), redis, mqtt, 0);
        env["TWC_HTTP_PORT"] = c.port;
        Child service({TWC_BINARY}, env);
        // Polls for up to 600 × 100 ms = 60 s for the process to exit by itself.
        for (int i = 0; i < 600 && service.running(); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(service.running());
        EXPECT_EQ(service.stop(), 1);
        // The whole of standard error is compared, so any extra line fails the case.
        EXPECT_EQ(service.err(), c.error);
        // Finding the Redis line shows that the bind failure came after the earlier steps.
        EXPECT_NE(service.out().find("Redis initialized"), std::string::npos) << "the earlier steps ran first";
    }
}

TEST(Startup, PortStaysClosedUntilClickHouseAnswers) {
    std::string redis, mqtt;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    // A ClickHouse of this test's own: its URI is read and then it is stopped, so the service
    // starts against nothing that answers.
    PrivateBackend clickhouse("clickhouse");
    std::string uri = with_database(clickhouse.get("TWC_TEST_CLICKHOUSE_URI"), "startup_late");
    clickhouse.stop();

    std::uint16_t port = free_port();
    Child service({TWC_BINARY}, service_env(uri, redis, mqtt, port));
    // Four seconds give the retry loop time to log at least one failed try.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(service.running());
    EXPECT_FALSE(port_open(port));
    // Redis is not yet being initialised, which shows that start-up blocks on ClickHouse.
    EXPECT_EQ(service.out().find("Initializing Redis..."), std::string::npos) << service.out();
    EXPECT_NE(service.out().find("DEBUG tarnwick::clickhouse: "), std::string::npos) << "a line per failed try";

    // The service's environment still holds the URI read before the stop, and its retries must
    // reach the restarted server within 30 s.
    clickhouse.restart();
    ASSERT_TRUE(service.wait_for_output("HTTP Server listening on", 30s)) << service.out() << service.err();
    EXPECT_TRUE(port_open(port));
}

TEST(Startup, RuleLoadIsRetriedUntilRedisAnswers) {
    std::string clickhouse, mqtt;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    PrivateBackend redis("redis");
    std::string uri = redis.get("TWC_TEST_REDIS_URI");
    redis.stop();

    std::uint16_t port = free_port();
    Child service({TWC_BINARY}, service_env(with_database(clickhouse, "startup_it"), uri, mqtt, port));
    // With Redis down, loading the rules fails and is retried every 5 s, but start-up goes on.
    ASSERT_TRUE(
        service.wait_for_output("ERROR tarnwick::redis: Alarm settings not loaded, trying again every 5 s: ", 60s))
        << service.out();
    ASSERT_TRUE(service.wait_for_output("HTTP Server listening on", 10s)) << "start-up goes on without rules";

    redis.restart();
    // Fifteen seconds cover about three retry periods of 5 s.
    EXPECT_TRUE(service.wait_for_output("INFO tarnwick::redis: Alarm settings loaded", 15s)) << service.out();
}

namespace {
// The shared ClickHouse URI with another password in it.
std::string with_password(const std::string& uri, const std::string& password) {
    auto at = uri.find('@');
    auto colon = uri.rfind(':', at);
    return uri.substr(0, colon + 1) + password + uri.substr(at);
}
}  // namespace

// Credentials the server refuses need the operator: an error line for each try, with the
// default log filter (errors only), and the password in none of them.
TEST(Startup, RefusedClickHouseCredentialsAreLoggedAsErrors) {
    std::string clickhouse, redis, mqtt;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    auto env =
        service_env(with_password(with_database(clickhouse, "startup_it"), "Wr0ngPassw0rd"), redis, mqtt, free_port());
    // nullopt leaves the service's default log filter, so the error line must appear without debug
    // logging.
    env["TWC_LOG"] = std::nullopt;
    Child service({TWC_BINARY}, env);
    ASSERT_TRUE(service.wait_for_output("ERROR tarnwick::clickhouse: ClickHouse refused the credentials", 15s))
        << service.out() << service.err();
    // The service keeps retrying instead of exiting.
    EXPECT_TRUE(service.running()) << "the wait goes on: the server may be set right meanwhile";
    EXPECT_EQ(service.out().find("Wr0ngPassw0rd"), std::string::npos) << service.out();
}

// Credentials in the URI's query are refused before anything is logged.
TEST(Startup, CredentialsInTheClickHouseQueryEndStartUpWithoutShowingThem) {
    std::string redis, mqtt;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_URI", redis);
    TWC_REQUIRE_BACKEND("TWC_TEST_MQTT_URI", mqtt);
    // Port 1 on loopback; the credentials sit in the query, which must end start-up before any
    // connection is tried.
    auto env = service_env("http://127.0.0.1:1/startup_it?user=u&password=S3cretInQuery", redis, mqtt, free_port());
    env["TWC_LOG"] = "info";
    Child service({TWC_BINARY}, env);
    // Waits for up to 100 × 100 ms = 10 s for the process to exit.
    for (int i = 0; i < 100 && service.running(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(service.running());
    EXPECT_EQ(service.stop(), 1);
    EXPECT_NE(service.err().find("`user` or `password`"), std::string::npos) << service.err();
    // The secret must appear in neither output stream.
    EXPECT_EQ((service.out() + service.err()).find("S3cretInQuery"), std::string::npos)
        << service.out() << service.err();
}

}  // namespace tarnwick::test
