// Test HTTP client and in-process server.
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"

namespace tarnwick::test {

namespace asio = boost::asio;

// read_reply stores header names in lower case, so `name` must be lower case too; the first match
// wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

// Counts repeated headers, which header() would reduce to the first one.
std::size_t HttpReply::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

// Always connects to the IPv4 loopback address; a socket or connect error throws.
HttpConnection::HttpConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a false
// result can still be followed by reading the reply.
bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;  // the server closed early; the reply tells the rest
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Requests a 1024-byte receive buffer. The setsockopt result is ignored, so whatever size the
// kernel actually sets is not checked.
void HttpConnection::shrink_receive_buffer() {
    int size = 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Does one poll and at most one recv per call, appending to pending_. It returns false when the
// deadline has passed, the poll times out or fails, or recv sees end of stream or an error.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Each chunk is a hex size line, the data, then CRLF; "5\r\nhello\r\n0\r\n\r\n" gives "hello".
// Parsing stops at size 0, at a missing CRLF, or at a chunk shorter than its size. stoul throws on
// a size line with no hex digits.
std::string dechunk(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
        auto eol = raw.find("\r\n");
        if (eol == std::string_view::npos) break;
        std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
        raw.remove_prefix(eol + 2);
        if (size == 0 || raw.size() < size) break;
        out.append(raw.substr(0, size));
        raw.remove_prefix(std::min(raw.size(), size + 2));
    }
    return out;
}

// One deadline covers the head and the body together. Bytes after the head stay in pending_, for
// the body or for a later reply on this connection.
std::optional<HttpReply> HttpConnection::read_reply(bool head_only, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);

    HttpReply reply;
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // Assumes a status line of the form "HTTP/1.1 200 OK", where the code starts at offset 9.
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(name, value);
        pos = next + 2;
    }
    // HEAD, 204, 304 and 1xx replies have no body; after a 1xx, the final reply stays in pending_
    // for a later call.
    if (head_only || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) return reply;

    // Content-Length is checked before chunked encoding and wins when both are present.
    if (auto cl = reply.header("content-length")) {
        std::size_t n = std::stoul(*cl);
        while (pending_.size() < n)
            if (!fill(deadline)) return std::nullopt;
        reply.body = pending_.substr(0, n);
        pending_.erase(0, n);
    } else if (reply.header("transfer-encoding") == "chunked") {
        // Waits for the terminating zero chunk. With "5\r\nhello\r\n0\r\n\r\n", the marker is
        // found at 8, so stop=10 and the first 15 bytes go to dechunk.
        while (pending_.find("\r\n0\r\n\r\n") == std::string::npos && !pending_.starts_with("0\r\n\r\n"))
            if (!fill(deadline)) return std::nullopt;
        auto stop = pending_.starts_with("0\r\n\r\n") ? 0 : pending_.find("\r\n0\r\n\r\n") + 2;
        reply.body = dechunk(pending_.substr(0, stop + 5));
        pending_.erase(0, stop + 5);
    } else {
        // With no length given, the body is whatever arrives before the peer closes or the
        // deadline passes.
        while (fill(deadline)) {
        }
        reply.body = std::move(pending_);
        pending_.clear();
    }
    return reply;
}

// May return more than `want` bytes, or fewer at the deadline; pending_ is always emptied.
std::string HttpConnection::read_for(std::chrono::milliseconds limit, std::size_t want) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < want && fill(deadline)) {
    }
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
}

// True when recv reports end of stream or an error; data that arrives first is read and discarded.
// A quiet socket at the deadline gives false.
bool HttpConnection::closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

// Opens a fresh connection per request. POST and PUT always carry Content-Length, even 0, so the
// server knows the body's end. Send results are ignored so that an early server reply is still
// read; no reply throws.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    HttpConnection c(port);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    c.send(req);
    c.send(body);
    auto reply = c.read_reply(method == "HEAD");
    if (!reply) throw std::runtime_error("no reply to " + std::string(method) + " " + std::string(target));
    return *reply;
}

// Keeps asio types out of the header.
struct InProcessServer::Impl {
    asio::io_context ctx;
    std::vector<std::thread> threads;
};

InProcessServer::InProcessServer(std::vector<http::Route> routes, unsigned threads,
                                 std::chrono::steady_clock::duration read_limit,
                                 std::chrono::steady_clock::duration write_limit)
    : impl_(std::make_unique<Impl>()) {
    auto router = std::make_shared<const http::Router>(std::move(routes));
    std::promise<std::uint16_t> bound;
    auto fut = bound.get_future();
    asio::co_spawn(
        impl_->ctx,
        [&bound, router, read_limit, write_limit, ex = impl_->ctx.get_executor()]() -> asio::awaitable<void> {
            auto listener = co_await http::bind_listener("127.0.0.1:0");
            if (!listener) {
                bound.set_value(0);
                co_return;
            }
            bound.set_value(listener->port());
            (void)co_await http::serve(std::move(*listener), router, ex, read_limit, write_limit);
        },
        asio::detached);
    // The threads must start before fut.get(), since only they run the coroutine that sets the
    // port; with `threads` 0, get() never returns.
    for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ctx.run(); });
    port_ = fut.get();
    if (port_ == 0) throw std::runtime_error("test server could not bind");
}

// stop() comes first because run() does not return while the server waits for connections; only
// then can each thread be joined.
InProcessServer::~InProcessServer() {
    impl_->ctx.stop();
    for (auto& t : impl_->threads) t.join();
}

}  // namespace tarnwick::test
