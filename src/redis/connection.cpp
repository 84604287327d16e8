// Socket, login and round trips of one Redis server connection.
#include "redis/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* TARGET = "tarnwick::redis";
}  // namespace

struct Connection::Impl {
    Impl(asio::any_io_executor ex, Endpoint ep) : executor(ex), endpoint(std::move(ep)), socket(ex) {}

    asio::any_io_executor executor;
    Endpoint endpoint;
    tcp::socket socket;
    resp::Parser parser;
    bool usable = false;  // false until logged in, and after any interrupted round trip
    std::string out;
    std::array<char, 16384> in{};

    void close() {
        boost::system::error_code ignored;
        socket.close(ignored);
        parser.reset();
        usable = false;
    }

    // A server that closed an idle connection (restart, timeout) shows up as end of stream on
    // a non-blocking peek; reconnecting before the write keeps that from failing a command.
    bool dropped_while_idle() {
        char byte;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return true;  // unsolicited bytes: the stream is out of step
    }

    asio::awaitable<Result<std::vector<resp::Value>>> round_trip(std::span<const Command> commands) {
        usable = false;  // stays false if this is interrupted or fails
        out.clear();
        for (const auto& c : commands) resp::encode_command(out, c);
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
        (void)written;
        if (wec) {
            close();
            co_return Error(fmt::format("Redis connection to {} failed: {}", endpoint.address(), wec.message()));
        }
        std::vector<resp::Value> replies;
        replies.reserve(commands.size());
        while (replies.size() < commands.size()) {
            auto next = parser.next();
            if (!next) {
                close();
                co_return std::move(next).error().context(fmt::format("Redis connection to {}", endpoint.address()));
            }
            if (*next) {
                replies.push_back(std::move(**next));
                continue;
            }
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(in), use_tuple);
            if (rec) {
                close();
                co_return Error(fmt::format("Redis connection to {} lost: {}", endpoint.address(),
                                            rec == asio::error::eof ? std::string("closed by the server") : rec.message()));
            }
            parser.feed(std::string_view(in.data(), n));
        }
        usable = parser.buffered() == 0;
        if (!usable) close();
        co_return replies;
    }

    asio::awaitable<Result<void>> connect() {
        close();
        tcp::resolver resolver(executor);
        auto [rec, results] =
            co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), use_tuple);
        if (rec)
            co_return Error(fmt::format("cannot resolve Redis server {}: {}", endpoint.address(), rec.message()));
        auto [cec, peer] = co_await asio::async_connect(socket, results, use_tuple);
        (void)peer;
        if (cec) {
            close();
            co_return Error(fmt::format("cannot connect to Redis server {}: {}", endpoint.address(), cec.message()));
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);

        std::vector<Command> login;
        bool has_login = !endpoint.password.empty() || !endpoint.user.empty();
        std::string user = endpoint.user.empty() ? "default" : endpoint.user;
        if (endpoint.resp3) {
            if (has_login) login.push_back({"HELLO", "3", "AUTH", user, endpoint.password});
            else login.push_back({"HELLO", "3"});
        } else if (has_login) {
            login.push_back({"AUTH", user, endpoint.password});
        }
        if (endpoint.db != 0) login.push_back({"SELECT", std::to_string(endpoint.db)});
        if (!login.empty()) {
            auto replies = co_await round_trip(login);
            if (!replies) co_return std::move(replies).error().context("Redis login failed");
            for (const auto& r : *replies) {
                if (r.is_error()) {
                    close();
                    co_return Error(fmt::format("Redis login to {} failed: {}", endpoint.address(), r.text));
                }
            }
        }
        usable = true;
        LOG_DEBUG(TARGET, "connected to {}", endpoint.address());
        co_return Result<void>();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

const Endpoint& Connection::endpoint() const { return impl_->endpoint; }

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor executor,
                                                                      Endpoint endpoint) {
    auto impl = std::make_unique<Impl>(executor, std::move(endpoint));
    auto ok = co_await impl->connect();
    if (!ok) co_return std::move(ok).error();
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

asio::awaitable<Result<std::vector<resp::Value>>> Connection::exec(std::span<const Command> commands) {
    Impl& c = *impl_;
    if (c.usable && c.dropped_while_idle()) {
        LOG_DEBUG(TARGET, "connection to {} was dropped while idle", c.endpoint.address());
        c.close();
    }
    if (!c.usable) {
        auto ok = co_await c.connect();
        if (!ok) co_return std::move(ok).error();
    }
    co_return co_await c.round_trip(commands);
}

}  // namespace tarnwick::redis
