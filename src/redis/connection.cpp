// Socket, login and round trips of one Redis server connection.
#include "redis/connection.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG = "tarnwick::redis";
constexpr int MAX_IMMEDIATE_READS = 16;
constexpr std::size_t READ_SIZE = 65536;

thread_local std::chrono::microseconds reply_poll_budget{0};

// The result of `op`, or nothing when `deadline` passed first (`op` is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(Clock::time_point deadline, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto first = co_await (std::move(op) || timer.async_wait(use_tuple));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

// Whether a login step's error reply refuses the credentials (wrong ones, or none where the
// server wants some), rather than the step itself: a server without HELLO, a database it lacks.
bool refuses_credentials(std::string_view step, std::string_view reply) {
    if (step != "AUTH" && step != "HELLO") return false;
    return reply.starts_with("WRONGPASS") || reply.starts_with("NOAUTH");
}
}  // namespace

void poll_replies_on_this_thread(std::chrono::microseconds budget) { reply_poll_budget = budget; }

struct Connection::Impl {
    Impl(asio::any_io_executor ex, Endpoint ep, Timeouts t)
        : executor(ex), endpoint(std::move(ep)), timeouts(t), socket(ex) {}

    asio::any_io_executor executor;
    Endpoint endpoint;
    Timeouts timeouts;
    tcp::socket socket;
    resp::Parser parser;
    bool usable = false;  // false until logged in, and after any interrupted round trip
    bool timed_out = false;
    bool awaiting = false;     // commands written, their replies not read yet
    std::size_t expected = 0;  // replies of the commands written last
    std::string out;

    void close() {
        awaiting = false;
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

    // What arrives within the thread's polling budget, read without sleeping; would_block when
    // nothing came.
    std::size_t poll_read(std::span<char> room, boost::system::error_code& ec) {
        ec = asio::error::would_block;
        if (reply_poll_budget.count() <= 0) return 0;
        const auto until = Clock::now() + reply_poll_budget;
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
            if (ec == asio::error::interrupted) ec = asio::error::would_block;
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            auto now = Clock::now();
            if (now >= until) return 0;
            // Between two tries the core is offered to whatever else is ready to run on it. A
            // server on this machine that was just written to is at times woken onto this very
            // core (the kernel expects a writer to wait for the answer): a thread that kept the
            // core would hold its own reply back until the budget ran out.
            sched_yield();
        }
    }

    Error no_answer() {
        timed_out = true;
        close();
        return Error(
            fmt::format("Redis server {} did not answer within {} ms", endpoint.address(), timeouts.reply.count()));
    }

    // Writes what of the commands the socket takes now: nearly always all of them, without the
    // timed wait (a timer and a race of two operations per write). Returns how much of `out` went.
    Result<std::size_t> write_at_once(std::span<const Command> commands) {
        usable = false;  // stays false until every reply is read
        awaiting = true;
        expected = commands.size();
        out.clear();
        for (const auto& c : commands) resp::encode_command(out, c);
        boost::system::error_code wec;
        std::size_t sent = socket.write_some(asio::buffer(out), wec);
        if (wec == asio::error::would_block || wec == asio::error::try_again) return std::size_t{0};
        if (wec) return write_failed(wec);
        return sent;
    }

    // The remainder write_at_once left, within the reply time.
    asio::awaitable<Result<void>> write_rest(std::size_t sent) {
        auto wrote = co_await before(
            Clock::now() + timeouts.reply,
            asio::async_write(socket, asio::buffer(out.data() + sent, out.size() - sent), use_tuple));
        if (!wrote) co_return no_answer();
        if (auto wec = std::get<0>(*wrote)) co_return write_failed(wec);
        co_return Result<void>();
    }

    Error write_failed(boost::system::error_code wec) {
        close();
        return Error(fmt::format("Redis connection to {} failed: {}", endpoint.address(), wec.message()));
    }

    // The replies of the commands written last. Each reply gets its own time: a long pipeline is
    // not cut short while replies keep coming.
    asio::awaitable<Result<void>> read_replies(std::vector<resp::Value>& replies) {
        awaiting = false;
        auto deadline = Clock::now() + timeouts.reply;
        replies.reserve(expected);
        bool filled = false;
        int immediate_reads = 0;
        while (replies.size() < expected) {
            auto next = parser.next();
            if (!next) {
                close();
                co_return std::move(next).error().context(fmt::format("Redis connection to {}", endpoint.address()));
            }
            if (*next) {
                replies.push_back(std::move(**next));
                deadline = Clock::now() + timeouts.reply;
                continue;
            }
            // A read that filled the buffer says more of a long reply is waiting: it is taken at
            // once, without the timed wait (a timer and a race of two operations per read). Only a
            // few such reads in a row, so that a long reply does not hold the thread throughout.
            // Otherwise a thread with a polling budget looks for the reply briefly before it sleeps.
            boost::system::error_code rec;
            std::size_t n = 0;
            auto nothing_yet = [&rec] {
                return rec == asio::error::would_block || rec == asio::error::try_again ||
                       rec == asio::error::interrupted;
            };
            // Read straight into the parser's buffer.
            const std::span<char> room = parser.prepare(READ_SIZE);
            const auto into = asio::buffer(room.data(), room.size());
            rec = asio::error::would_block;
            if (filled && immediate_reads < MAX_IMMEDIATE_READS) {
                ++immediate_reads;
                n = socket.read_some(into, rec);
            }
            if (nothing_yet()) {
                immediate_reads = 0;
                n = poll_read(room, rec);
            }
            if (nothing_yet()) {
                auto got = co_await before(deadline, socket.async_read_some(into, use_tuple));
                if (!got) co_return no_answer();
                std::tie(rec, n) = *got;
            }
            filled = n == room.size();
            if (rec) {
                close();
                co_return Error(
                    fmt::format("Redis connection to {} lost: {}", endpoint.address(),
                                rec == asio::error::eof ? std::string("closed by the server") : rec.message()));
            }
            parser.commit(n);
        }
        usable = parser.buffered() == 0;
        if (!usable) close();
        co_return Result<void>();
    }

    asio::awaitable<Result<void>> round_trip(std::span<const Command> commands, std::vector<resp::Value>& replies) {
        auto sent = write_at_once(commands);
        if (!sent) co_return std::move(sent).error();
        if (*sent < out.size())
            if (auto ok = co_await write_rest(*sent); !ok) co_return ok;
        co_return co_await read_replies(replies);
    }

    // Before a write: whether the connection can take it. One never made, one left by an
    // interrupted exchange and one the server dropped while idle are made again first.
    bool ready_to_write() {
        timed_out = false;
        if (usable && dropped_while_idle()) {
            LOG_DEBUG(LOG, "connection to {} was dropped while idle", endpoint.address());
            close();
        }
        return usable;
    }

    asio::awaitable<Result<void>> reach() {
        auto deadline = Clock::now() + timeouts.connect;
        auto too_late = [&] {
            timed_out = true;
            close();
            return Error(fmt::format("cannot connect to Redis server {}: no connection within {} ms",
                                     endpoint.address(), timeouts.connect.count()));
        };
        tcp::resolver resolver(executor);
        auto resolved =
            co_await before(deadline, resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), use_tuple));
        if (!resolved) co_return too_late();
        auto [rec, results] = std::move(*resolved);
        if (rec) co_return Error(fmt::format("cannot resolve Redis server {}: {}", endpoint.address(), rec.message()));
        auto connected = co_await before(deadline, asio::async_connect(socket, results, use_tuple));
        if (!connected) co_return too_late();
        if (auto [cec, peer] = *connected; cec) {
            close();
            co_return Error(fmt::format("cannot connect to Redis server {}: {}", endpoint.address(), cec.message()));
        }
        co_return Result<void>();
    }

    asio::awaitable<Result<void>> connect() {
        close();
        if (auto reached = co_await reach(); !reached) co_return reached;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);  // a plain write never waits (see round_trip)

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
            std::vector<resp::Value> replies;
            auto done = co_await round_trip(login, replies);
            // The replies read before a failure are those of the steps that went through.
            if (!done) {
                const std::string& step = login.at(std::min(replies.size(), login.size() - 1)).front();
                co_return std::move(done).error().context(fmt::format("Redis connection set-up failed at {}", step));
            }
            for (std::size_t i = 0; i < replies.size(); ++i) {
                if (!replies[i].is_error()) continue;
                close();
                const std::string& step = login.at(i).front();
                if (refuses_credentials(step, replies[i].text))
                    co_return Error(fmt::format("Redis login to {} failed: {}", endpoint.address(), replies[i].text));
                co_return Error(fmt::format("Redis connection set-up to {} failed at {}: {}", endpoint.address(), step,
                                            replies[i].text));
            }
        }
        usable = true;
        LOG_DEBUG(LOG, "connected to {}", endpoint.address());
        co_return Result<void>();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

const Endpoint& Connection::endpoint() const { return impl_->endpoint; }
bool Connection::timed_out() const { return impl_->timed_out; }

std::unique_ptr<Connection> Connection::unconnected(asio::any_io_executor executor, Endpoint endpoint,
                                                    Timeouts timeouts) {
    return std::unique_ptr<Connection>(new Connection(std::make_unique<Impl>(executor, std::move(endpoint), timeouts)));
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(asio::any_io_executor executor, Endpoint endpoint,
                                                                      Timeouts timeouts) {
    auto impl = std::make_unique<Impl>(executor, std::move(endpoint), timeouts);
    auto ok = co_await impl->connect();
    if (!ok) co_return std::move(ok).error();
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

asio::awaitable<Result<void>> Connection::exec_into(std::span<const Command> commands,
                                                    std::vector<resp::Value>& replies) {
    Impl& c = *impl_;
    replies.clear();
    if (!c.ready_to_write())
        if (auto ok = co_await c.connect(); !ok) co_return ok;
    co_return co_await c.round_trip(commands, replies);
}

asio::awaitable<Result<void>> Connection::send(std::span<const Command> commands) {
    Impl& c = *impl_;
    if (!c.ready_to_write())
        if (auto ok = co_await c.connect(); !ok) co_return ok;
    auto sent = c.write_at_once(commands);
    if (!sent) co_return std::move(sent).error();
    if (*sent < c.out.size()) co_return co_await c.write_rest(*sent);
    co_return Result<void>();
}

asio::awaitable<Result<void>> Connection::receive(std::vector<resp::Value>& replies) {
    Impl& c = *impl_;
    replies.clear();
    if (!c.awaiting) co_return Error("Redis connection: no commands sent to receive the replies of");
    co_return co_await c.read_replies(replies);
}

void Connection::abandon() { impl_->close(); }

asio::awaitable<Result<std::vector<resp::Value>>> Connection::exec(std::span<const Command> commands) {
    std::vector<resp::Value> replies;
    auto done = co_await exec_into(commands, replies);
    if (!done) co_return std::move(done).error();
    co_return replies;
}

}  // namespace tarnwick::redis
