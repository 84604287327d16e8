// A raw HTTP/1.1 client over a blocking loopback socket, and a server started in-process on a
// free port, for tests that look at the bytes on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"

namespace tarnwick::test {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // False when the peer closed before taking every byte.
    bool send(std::string_view bytes);
    // Reads one answer: head, then a body by Content-Length, chunks, or until close. With
    // `head_only` (streams, HEAD) only the head is read. Nothing when the peer closes first or
    // the time runs out.
    std::optional<HttpReply> read_reply(bool head_only = false,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Bytes (raw, chunk framing included) that arrive within `limit`, up to `want` bytes.
    std::string read_for(std::chrono::milliseconds limit, std::size_t want = SIZE_MAX);
    // True when the peer closes the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit);
    // Stops reading: the receive window fills up and the server's writes stall.
    void shrink_receive_buffer();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
};

// One request on a fresh connection.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view body = {});

// Chunked-body pieces of the raw bytes after the head (framing removed).
std::string dechunk(std::string_view raw);

// The server on 127.0.0.1 and a free port, on a pool of its own threads.
class InProcessServer {
public:
    explicit InProcessServer(std::vector<http::Route> routes, unsigned threads = 2,
                             std::chrono::steady_clock::duration read_limit = http::REQUEST_READ_LIMIT,
                             std::chrono::steady_clock::duration write_limit = http::WRITE_STALL_LIMIT);
    ~InProcessServer();
    std::uint16_t port() const { return port_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace tarnwick::test
