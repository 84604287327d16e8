// One managed connection to one Redis server: login on open, pipelined round trips, and a
// fresh socket on the next use after the server dropped the old one.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/resp.hpp"
#include "redis/uri.hpp"

namespace tarnwick::redis {

// A command and its arguments, sent as bulk strings exactly as given.
using Command = std::vector<std::string>;

// How long a server may take: to accept a connection (name lookup included), and to send each
// reply once the commands are written. Past either, the command fails and the socket is dropped.
struct Timeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds reply{5000};
};

// For the calling thread from now on: how long a round trip polls its socket for the reply before
// it sleeps in the event loop (zero, the default: it sleeps at once). Meant for a thread with
// nothing else to do meanwhile, for which being woken for each reply costs more than the wait.
void poll_replies_on_this_thread(std::chrono::microseconds budget);

class Connection {
public:
    // Connects and logs in: HELLO 3 [AUTH] for RESP3, AUTH for RESP2, then SELECT when the
    // endpoint names a database other than 0. A refused login is an error like an unreachable server.
    static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(boost::asio::any_io_executor executor,
                                                                            Endpoint endpoint, Timeouts timeouts = {});
    // A connection that connects and logs in on its first exec.
    static std::unique_ptr<Connection> unconnected(boost::asio::any_io_executor executor, Endpoint endpoint,
                                                   Timeouts timeouts = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes every command at once and reads one reply per command, in order. A server error
    // reply is a value (resp::Type::error); a dropped socket or a protocol fault fails the call,
    // and the next call connects again first. One caller at a time.
    boost::asio::awaitable<Result<std::vector<resp::Value>>> exec(std::span<const Command> commands);
    // Like exec, but the replies read before a failure stay in `replies` (cleared first), so a
    // caller can tell the commands that surely ran from those whose outcome is unknown.
    boost::asio::awaitable<Result<void>> exec_into(std::span<const Command> commands,
                                                   std::vector<resp::Value>& replies);
    // exec_into in two halves, for a caller that keeps several connections busy at once: send
    // writes the commands (connecting first when needed), receive reads their replies (those read
    // before a failure stay in `replies`). Every send is followed by its receive or by abandon.
    boost::asio::awaitable<Result<void>> send(std::span<const Command> commands);
    boost::asio::awaitable<Result<void>> receive(std::vector<resp::Value>& replies);
    // Drops the socket with replies still unread; the next call connects again.
    void abandon();
    // Whether the last failed call failed because the server did not connect or answer in time.
    bool timed_out() const;

    const Endpoint& endpoint() const;

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::redis
