// The server against hostile or broken peers: endless chunk lines and trailers, message framing
// it must not guess at, clients that stop reading, and heads and targets at the edges of their bounds.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::InProcessServer;

namespace asio = boost::asio;

// Resident set size of this process (the server runs in it), in bytes.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

Handler body_size() {
    return [](Request req) -> asio::awaitable<Response> {
        if (req.body_error) co_return text_answer(400, *req.body_error);
        co_return text_answer(200, std::to_string(req.body.size()));
    };
}

Handler big_answer(std::size_t size) {
    return [size](Request) -> asio::awaitable<Response> { co_return text_answer(200, std::string(size, 'x')); };
}

const std::string CHUNKED_HEAD = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpLimits, EndlessChunkLineOrTrailerFailsTheRequestWithoutGrowingMemory) {
    InProcessServer server({{"POST", "/body", body_size()}});
    struct Case {
        std::string name;
        std::string start;  // sent once, then `filler` until the server stops taking it
    };
    const std::vector<Case> cases = {
        {"chunk extension", CHUNKED_HEAD + "1;a="},
        {"chunk size", CHUNKED_HEAD + "1"},
        {"trailer field", CHUNKED_HEAD + "1\r\na\r\n0\r\nX-Trailer: "},
        {"many trailer fields", CHUNKED_HEAD + "1\r\na\r\n0\r\n"},
    };
    const std::size_t send_cap = 96u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string filler = c.name == "chunk size"             ? std::string(1 << 20, '0')
                                   : c.name == "many trailer fields" ? [] {
                                         std::string s;
                                         while (s.size() < (1u << 20)) s += "X-T: b\r\n";
                                         return s;
                                     }()
                                                                       : std::string(1 << 20, 'b');
        const std::size_t before = resident_bytes();
        HttpConnection conn(server.port());
        conn.send(c.start);
        std::size_t sent = 0;
        while (sent < send_cap && conn.send(filler)) sent += filler.size();
        const std::size_t growth = resident_bytes() - std::min(before, resident_bytes());
        EXPECT_LT(sent, send_cap);
        EXPECT_LT(growth, std::size_t{24} << 20) << "grew by " << growth << " bytes";
        auto reply = conn.read_reply(false, 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(conn.closed_within(5s));
    }
    // Extensions and trailers of ordinary size are still read.
    HttpConnection conn(server.port());
    conn.send(CHUNKED_HEAD + "3;name=" + std::string(2000, 'v') + "\r\nabc\r\n0\r\nX-Sum: " + std::string(2000, 's') +
              "\r\n\r\n");
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "3");
}

// A GET of /head with a target of `target_size` bytes and a head of `head_size` bytes, filled up
// by one header line.
std::string request_of_sizes(std::size_t target_size, std::size_t head_size) {
    const std::string target = "/head?" + std::string(target_size - 6, 'q');
    const std::string start = "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    const std::size_t ends = 4;  // the filler's line end and the empty line
    return start + std::string(head_size - start.size() - ends, 'f') + "\r\n\r\n";
}

TEST(HttpLimits, HeadAndTargetAreBoundedOnBothSidesOfTheirEdges) {
    InProcessServer server({{"GET", "/head", [](Request req) -> asio::awaitable<Response> {
                                 co_return text_answer(200, std::to_string(req.target.size()));
                             }}});
    struct Case {
        std::size_t target;
        std::size_t head;
        int status;
    };
    const std::size_t small = 12 * 1024;
    // A target that cannot be taken from a fresh connection's first read of 512 bytes: the head
    // is over its bound before the parser has the request line.
    const std::size_t long_target = 500;
    const std::vector<Case> cases = {
        {20, HEADER_LIMIT, 200},
        {20, HEADER_LIMIT + 1, 431},
        {20, HEADER_LIMIT + 38, 431},
        {long_target, HEADER_LIMIT, 200},
        {long_target, HEADER_LIMIT + 1, 431},
        {REQUEST_LINE_LIMIT, HEADER_LIMIT, 200},
        {REQUEST_LINE_LIMIT, HEADER_LIMIT + 1, 431},
        {REQUEST_LINE_LIMIT, small, 200},
        {REQUEST_LINE_LIMIT + 1, small, 414},
        {REQUEST_LINE_LIMIT + 1, HEADER_LIMIT, 414},
        {REQUEST_LINE_LIMIT + 1, HEADER_LIMIT + 1, 414},
    };
    const std::string next = "GET /head?next HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const bool in_pieces : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "target " << c.target << ", head " << c.head
                                              << (in_pieces ? ", in pieces" : ", in one write"));
            const std::string request = request_of_sizes(c.target, c.head);
            ASSERT_EQ(request.size(), c.head);
            HttpConnection conn(server.port());
            if (in_pieces) {
                // The request line cut in its target, the rest in pieces, the head's last byte alone.
                std::vector<std::size_t> cuts = {10, 200};
                for (std::size_t at = 8 * 1024; at < request.size() - 1; at += 8 * 1024) cuts.push_back(at);
                cuts.push_back(request.size() - 1);
                std::size_t from = 0;
                for (const std::size_t to : cuts) {
                    conn.send(std::string_view(request).substr(from, to - from));
                    from = to;
                    std::this_thread::sleep_for(5ms);
                }
                conn.send(request.substr(from) + next);
            } else {
                conn.send(request + next);  // the next request comes with it, in the same write
            }
            auto reply = conn.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
            if (c.status != 200) {
                EXPECT_EQ(reply->body, "");
                EXPECT_EQ(reply->header("connection"), "close");
                EXPECT_TRUE(conn.closed_within(5s));
                continue;
            }
            EXPECT_EQ(reply->body, std::to_string(c.target));
            auto second = conn.read_reply();
            ASSERT_TRUE(second);
            EXPECT_EQ(second->status, 200);
            EXPECT_EQ(second->body, "10");
        }
    }
}

TEST(HttpLimits, TransferCodingsOtherThanChunkedAreRefusedAndTheConnectionClosed) {
    InProcessServer server({{"POST", "/body", body_size()}});
    struct Case {
        std::string framing;  // header lines of the request
        int status;
        std::string version = "1.1";
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, gzip\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: \r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"Transfer-Encoding: deflate ,CHUNKED\r\n", 501},
        // Both framings: the request may be a smuggling attempt, whatever the order.
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n", 400},
        // HTTP/1.0 has no transfer codings: the framing is faulty.
        {"Transfer-Encoding: chunked\r\n", 400, "1.0"},
    };
    // What would be read as a following request if the body were taken as empty.
    const std::string body = "5\r\nhello\r\n0\r\n\r\nPOST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        HttpConnection conn(server.port());
        conn.send("POST /body HTTP/" + c.version + "\r\nHost: x\r\n" + c.framing + "\r\n" + body);
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.version == "1.1") {
            EXPECT_EQ(reply->header("connection"), "close");
        }
        EXPECT_TRUE(conn.closed_within(5s));
    }
    // chunked alone, any letter case, is the body's framing
    for (std::string coding : {"chunked", "Chunked", " chunked "}) {
        HttpConnection conn(server.port());
        conn.send("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:" + coding + "\r\n\r\n" + body);
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply) << coding;
        EXPECT_EQ(reply->status, 200) << coding;
        EXPECT_EQ(reply->body, "5") << coding;
        auto next = conn.read_reply();
        ASSERT_TRUE(next) << coding;
        EXPECT_EQ(next->body, "0") << coding;
    }
}

TEST(HttpLimits, AClientThatStopsReadingIsDisconnected) {
    const auto write_limit = 1s;
    const std::size_t big = 48u << 20, medium = 12u << 20;
    InProcessServer server(
        {{"GET", "/big", big_answer(big)}, {"GET", "/medium", big_answer(medium)}, {"GET", "/small", big_answer(10)}},
        2, REQUEST_READ_LIMIT, write_limit);
    // Reads nothing for a while: once the socket buffers are full the server's write stalls.
    HttpConnection stuck(server.port());
    stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(write_limit * 3);
    // Only what the socket buffers held arrives before the close, far from the whole answer.
    std::string got = stuck.read_for(10s);
    EXPECT_LT(got.size(), big / 2);
    EXPECT_TRUE(stuck.closed_within(1s));

    // A slow reader that keeps taking bytes gets everything, though the write takes longer than the limit.
    HttpConnection slow(server.port());
    slow.send("GET /medium HTTP/1.1\r\nHost: x\r\n\r\n");
    std::size_t received = 0;
    const auto started = std::chrono::steady_clock::now();
    while (received <= medium) {  // the answer is the body and its header: more than `medium`
        auto piece = slow.read_for(5s, 1);
        if (piece.empty()) break;
        received += piece.size();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(received, medium);
    EXPECT_GT(std::chrono::steady_clock::now() - started, write_limit);
    EXPECT_EQ(test::http_request(server.port(), "GET", "/small").body, std::string(10, 'x'));
}

}  // namespace
}  // namespace tarnwick::http
