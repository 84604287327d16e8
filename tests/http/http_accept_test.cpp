// The accept loop outlives a shortage of file descriptors: it pauses and then serves the
// clients that waited. Own executable, because the descriptor limit is process-wide.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "support/http_client.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(HttpAccept, ServesAgainAfterRunningOutOfDescriptors) {
#ifdef TWC_SANITIZE
    // The sanitizer runtime opens descriptors of its own to check memory and reports false
    // errors when there are none left.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    test::InProcessServer server({{"GET", "/count/pending", [](Request) -> boost::asio::awaitable<Response> {
                                       co_return json_answer(200, "{\"count\":0}");
                                   }}});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

    // With one descriptor left, the first client takes it: its connection completes in the
    // backlog, but the server cannot accept it. Each further client gets one more descriptor,
    // which the server (pausing) does not get to first.
    std::vector<std::unique_ptr<test::HttpConnection>> clients;
    rlimit tight = saved;
    tight.rlim_cur = open_descriptors() + 1;  // the directory listing above used one
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    while (clients.size() < 3) {
        try {
            clients.push_back(std::make_unique<test::HttpConnection>(server.port()));
        } catch (const std::exception&) {
            tight.rlim_cur += 1;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        }
    }
    for (auto& c : clients) c->send("GET /count/pending HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(300ms);  // the server meets the shortage and pauses
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    for (auto& c : clients) {
        auto reply = c->read_reply(false, 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "{\"count\":0}");
    }
    EXPECT_EQ(test::http_request(server.port(), "GET", "/count/pending").status, 200);
}

}  // namespace
}  // namespace tarnwick::http
