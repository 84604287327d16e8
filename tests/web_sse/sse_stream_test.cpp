// GET /web-sse on the wire: the answer's head, events to several clients, keep-alive bytes, and
// many idle streams beside ordinary requests.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick::web_sse {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::InProcessServer;

http::Handler plain_ok() {
    return [](http::Request) -> boost::asio::awaitable<http::Response> {
        co_return http::json_answer(200, "{\"count\":0}");
    };
}

std::unique_ptr<HttpConnection> open_stream(std::uint16_t port) {
    auto c = std::make_unique<HttpConnection>(port);
    c->send("GET /web-sse HTTP/1.1\r\nHost: x\r\nOrigin: http://ui.example\r\n\r\n");
    return c;
}

// Waits until the channel counts `n` receivers (the handlers subscribe on their own threads).
void await_receivers(Broadcast& channel, std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (channel.send("probe") < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// The event text that arrives until it ends with `tail` (or 5 s pass).
std::string read_events_until(HttpConnection& c, const std::string& tail) {
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!test::dechunk(raw).ends_with(tail) && std::chrono::steady_clock::now() < deadline) raw += c.read_for(50ms);
    return test::dechunk(raw);
}

TEST(SseStream, ClientsGetOnlyLaterMessagesInTheSameOrder) {
    Broadcast channel(SSE_CAPACITY);
    InProcessServer server({{"GET", "/web-sse", make_web_sse_handler(channel, 1h)}});

    auto a = open_stream(server.port());
    auto b = open_stream(server.port());
    for (auto* c : {a.get(), b.get()}) {
        auto head = c->read_reply(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("content-type"), "text/event-stream");
        EXPECT_EQ(head->header("cache-control"), "no-cache");
        EXPECT_EQ(head->header("access-control-allow-origin"), "*");
        EXPECT_EQ(head->header("transfer-encoding"), "chunked");
        EXPECT_FALSE(head->header("content-length"));
    }
    await_receivers(channel, 2);  // the probes reach both; they are part of what both see
    std::string want;
    for (int i = 0; i < 50; ++i) {
        std::string msg = R"({"data":)" + std::to_string(i) + R"(,"type":"new_alarm_action"})";
        channel.send(msg);
        want += "data: " + msg + "\n\n";
    }
    for (auto* c : {a.get(), b.get()}) {
        std::string got = read_events_until(*c, want);
        auto first = got.find("data: {");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(got.substr(first), want);
        EXPECT_EQ(got.substr(0, first).find("data: {"), std::string::npos);
    }

    // a client that connects now sees none of the earlier messages
    auto late = open_stream(server.port());
    ASSERT_TRUE(late->read_reply(true));
    await_receivers(channel, 3);
    channel.send("after");
    std::string got = read_events_until(*late, "data: after\n\n");
    EXPECT_EQ(got.find("data: {"), std::string::npos);
    EXPECT_NE(got.find("data: after\n\n"), std::string::npos);
}

TEST(SseStream, QuietStreamCarriesKeepAliveComments) {
    Broadcast channel(SSE_CAPACITY);
    InProcessServer server({{"GET", "/web-sse", make_web_sse_handler(channel, 150ms)}});
    auto c = open_stream(server.port());
    ASSERT_TRUE(c->read_reply(true));
    std::string raw = c->read_for(500ms);
    // ":\n\n" in chunk framing, at least twice in 500 ms at a 150 ms interval
    EXPECT_EQ(raw.substr(0, 8), "3\r\n:\n\n\r\n");
    EXPECT_GE(test::dechunk(raw).size(), 6u);
    EXPECT_EQ(test::dechunk(raw).find_first_not_of(":\n"), std::string::npos);
}

TEST(SseStream, HundredsOfIdleStreamsLeaveOtherRoutesServed) {
    Broadcast channel(SSE_CAPACITY);
    InProcessServer server(
        {{"GET", "/web-sse", make_web_sse_handler(channel, 15s)}, {"GET", "/count/pending", plain_ok()}});
    std::vector<std::unique_ptr<HttpConnection>> streams;
    for (int i = 0; i < 300; ++i) streams.push_back(open_stream(server.port()));
    for (auto& s : streams) ASSERT_TRUE(s->read_reply(true));
    // one stalled client among them does not hold back the rest
    streams.front()->shrink_receive_buffer();

    HttpConnection c(server.port());
    for (int i = 0; i < 500; ++i) {
        c.send("GET /count/pending HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = c.read_reply(false, 2s);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->body, "{\"count\":0}");
        if (i % 50 == 0) channel.send(std::string(4000, 'x'));
    }
    EXPECT_EQ(channel.send("last"), 300u);
}

}  // namespace
}  // namespace tarnwick::web_sse

namespace tarnwick::web_sse {
namespace {

TEST(SseStream, StalledClientNeverHoldsTheSenderBackAndLearnsItsLoss) {
    Broadcast channel(SSE_CAPACITY);
    InProcessServer server({{"GET", "/web-sse", make_web_sse_handler(channel, 1h)}});
    auto c = std::make_unique<HttpConnection>(server.port());
    c->send("GET /web-sse HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c->read_reply(true));
    await_receivers(channel, 1);
    c->read_for(300ms);  // the probes

    // The client reads nothing while 400 messages of 64 KiB go out: far more than the socket
    // buffers hold, so the stream's write stalls.
    testing::internal::CaptureStderr();
    const std::string pad(64 * 1024, 'x');
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) channel.send(std::to_string(i) + ":" + pad);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    std::this_thread::sleep_for(200ms);

    std::string raw;
    const std::string last_event = "data: 399:" + pad + "\n\n";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!test::dechunk(raw).ends_with(last_event) && std::chrono::steady_clock::now() < deadline)
        raw += c->read_for(100ms);
    std::string got = test::dechunk(raw);
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<int> seen;
    for (std::size_t pos = 0; (pos = got.find("data: ", pos)) != std::string::npos; pos += 6)
        seen.push_back(std::stoi(got.substr(pos + 6, 4)));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 399);
    // In order, every message missed reported on stderr, the last gap followed by at least the
    // 128 held messages. Usually there is one gap and one line, right before the 128; on a busy
    // machine the stream may fall behind before it wrote anything (the gap is then before the
    // first message) or several times while the messages still go out, and a stream that falls
    // behind while it writes may report what it skipped in other portions than the gaps show.
    std::vector<std::size_t> gaps;
    int missed = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const int before = i == 0 ? -1 : seen[i - 1];
        ASSERT_LT(before, seen[i]);
        if (seen[i] != before + 1) {
            gaps.push_back(i);
            missed += seen[i] - before - 1;
        }
    }
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(seen.size() - gaps.back(), 128u);
    std::uint64_t reported = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "SSE stream lagged, skipped ";
        ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(" messages")) << line;
        const std::uint64_t n = std::stoull(line.substr(prefix.size()));
        EXPECT_EQ(lag_line(n), line + "\n");
        reported += n;
    }
    EXPECT_EQ(reported, static_cast<std::uint64_t>(missed)) << err;
}

}  // namespace
}  // namespace tarnwick::web_sse

namespace tarnwick::web_sse {
namespace {

TEST(SseStream, AStreamWhoseClientStopsReadingIsClosed) {
    Broadcast channel(SSE_CAPACITY);
    const auto write_limit = 300ms;
    InProcessServer server({{"GET", "/web-sse", make_web_sse_handler(channel, 1h)}}, 2, http::REQUEST_READ_LIMIT,
                           write_limit);
    auto stuck = open_stream(server.port());
    auto reading = open_stream(server.port());
    ASSERT_TRUE(stuck->read_reply(true));
    ASSERT_TRUE(reading->read_reply(true));
    await_receivers(channel, 2);

    // Far more than the socket buffers hold, so the stuck stream's write stalls; the other client
    // keeps reading and stays subscribed.
    const std::string pad(64 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t listeners = 2;
    for (int i = 0; listeners == 2 && std::chrono::steady_clock::now() < deadline; ++i) {
        listeners = channel.send(std::to_string(i) + ":" + pad);
        reading->read_for(20ms);
    }
    EXPECT_EQ(listeners, 1u);
    EXPECT_TRUE(stuck->closed_within(10s));
}

}  // namespace
}  // namespace tarnwick::web_sse
