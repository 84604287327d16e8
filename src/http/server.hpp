// The HTTP/1.1 server: bind, accept loop, one task per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/router.hpp"

namespace tarnwick::http {

// The head (the request line, the header lines and the empty line that ends them, line ends
// included) may not exceed this; a longer one is answered 431, or 414 when its target is too long.
inline constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// A request target longer than this is answered 414.
inline constexpr std::size_t REQUEST_LINE_LIMIT = 8 * 1024;
// A connection's read buffer holds at most this: a chunk-size line or trailer that does not fit
// fails the request with 400 and closes the connection.
inline constexpr std::size_t READ_BUFFER_LIMIT = HEADER_LIMIT + 16 * 1024;

class Listener {
public:
    ~Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;

    std::uint16_t port() const;  // the port actually bound

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Binds "host:port" text: a literal socket address is used as it is, any other host is looked
// up; each address is tried in turn, the first that binds wins, else the last bind error.
// A port that is not a number from 0 to 65535 fails with "invalid port value".
boost::asio::awaitable<Result<Listener>> bind_listener(std::string address_text);

// How long a connection may take to send a request (head and body), idle time before it
// included; a client that sends nothing for longer is disconnected, so dead or stalled peers
// cannot hold descriptors for ever. Event streams are writes and are not limited by it.
inline constexpr std::chrono::seconds REQUEST_READ_LIMIT{75};

// How long a write to a client may go without progress; a client that stays connected but stops
// reading is disconnected then, so it cannot hold its socket, task and answer for ever.
inline constexpr std::chrono::seconds WRITE_STALL_LIMIT{75};

// Accepts for ever. Connections run on `workers`, each on a strand of its own. Accept failures
// of a single connection are passed over; others are logged and accepting resumes after 1 s.
boost::asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                           boost::asio::any_io_executor workers,
                                           std::chrono::steady_clock::duration read_limit = REQUEST_READ_LIMIT,
                                           std::chrono::steady_clock::duration write_limit = WRITE_STALL_LIMIT);

}  // namespace tarnwick::http
