// HTTP/1.1 over Beast. Each connection reads the head first, so that size limits are enforced
// before memory is spent, refuses framings it cannot follow safely, then reads the body up to
// BODY_LIMIT through a bounded buffer and hands the request to the router behind the cross-origin
// layer. Reads are bounded in time as a whole, writes by their progress.
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "http/cors.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* LOG = "tarnwick::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool client_gone(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted;
}

// A head over HEADER_LIMIT: 414 when its target is over REQUEST_LINE_LIMIT, else 431. `target` is
// the parser's once it has taken the request line; before that it is looked up in `unparsed`,
// the head's first bytes, where the line may still be unfinished.
unsigned oversized_head_status(std::string_view target, std::string_view unparsed) {
    if (target.empty()) {
        const auto line = unparsed.substr(0, unparsed.find("\r\n"));
        if (const auto space = line.find(' '); space != std::string_view::npos) {
            target = line.substr(space + 1);
            target = target.substr(0, target.find(' '));
        }
    }
    return target.size() > REQUEST_LINE_LIMIT ? 414 : 431;
}

Request to_request(bhttp::request<bhttp::string_body>& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    // absolute-form: the path starts after the authority
    if (auto scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
        auto slash = target.find_first_of("/?", scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (req.path.empty() && q != std::string_view::npos) req.path = "/";
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    return req;
}

using Duration = std::chrono::steady_clock::duration;

// Cancels the socket's pending operation when the time is up. The handler runs on the connection's
// strand, possibly after the deadline's owner is gone: it touches the socket only while `armed`.
class Deadline {
public:
    Deadline(tcp::socket& sock, Duration limit) : armed_(std::make_shared<bool>(true)), timer_(sock.get_executor()) {
        timer_.expires_after(limit);
        timer_.async_wait([&sock, armed = armed_](error_code ec) {
            if (ec || !*armed) return;
            error_code ignored;
            sock.cancel(ignored);
        });
    }
    ~Deadline() {
        *armed_ = false;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<bool> armed_;
    asio::steady_timer timer_;
};

// Writers: each single write to the socket must take some bytes within `limit`, else the socket is
// cancelled and the write fails. A client that stays connected but stops reading is so let go,
// while a slow one that keeps reading gets its whole answer however long that takes.

// The serializer's whole message, or with `head_only` its head.
template <class Body>
asio::awaitable<bool> write_message(tcp::socket& sock, bhttp::response_serializer<Body>& sr, Duration limit,
                                    bool head_only = false) {
    sr.split(head_only);
    while (head_only ? !sr.is_header_done() : !sr.is_done()) {
        Deadline stall(sock, limit);
        auto [ec, n] = co_await bhttp::async_write_some(sock, sr, use_tuple);
        if (ec) co_return false;
    }
    co_return true;
}

// Event stream pieces go out often: written at once while the socket takes them, and only a
// write that would block waits, under the deadline, for the socket to take more.
template <class Buffers>
asio::awaitable<bool> write_buffers(tcp::socket& sock, const Buffers& buffers, Duration limit) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        error_code ec;
        const std::size_t n = sock.write_some(rest, ec);  // the socket is in non-blocking mode
        if (!ec) {
            rest.consume(n);
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        Deadline stall(sock, limit);
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> write_plain(tcp::socket& sock, Response& res, unsigned version, bool head_only, bool keep_alive,
                                  Duration write_limit) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(res.status);
    for (auto& [k, v] : res.headers) out.insert(k, v);
    const bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!bodyless && !res.stream) out.content_length(res.body.size());
    if (!head_only && !bodyless) out.body() = std::move(res.body);
    out.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::string_body> sr(out);
    co_return co_await write_message(sock, sr, write_limit);
}

asio::awaitable<bool> write_stream(tcp::socket& sock, Response& res, unsigned version, bool keep_alive,
                                   Duration write_limit) {
    bhttp::response<bhttp::empty_body> out;
    out.version(version);
    out.result(res.status);
    for (auto& [k, v] : res.headers) out.insert(k, v);
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    const bool chunked = version >= 11;
    out.chunked(chunked);
    out.keep_alive(keep_alive && chunked);
    bhttp::response_serializer<bhttp::empty_body> sr(out);
    if (!co_await write_message(sock, sr, write_limit, true)) co_return false;
    bool alive = true;
    ChunkWriter write = [&sock, &alive, chunked, write_limit](std::string piece) -> asio::awaitable<bool> {
        if (!alive) co_return false;
        if (piece.empty()) co_return true;  // an empty chunk would end the body
        if (chunked) {
            const std::string size_line = fmt::format("{:x}\r\n", piece.size());
            const std::array<asio::const_buffer, 3> framed{asio::buffer(size_line), asio::buffer(piece),
                                                           asio::buffer("\r\n", 2)};
            alive = co_await write_buffers(sock, framed, write_limit);
        } else {
            alive = co_await write_buffers(sock, asio::buffer(piece), write_limit);
        }
        co_return alive;
    };
    co_await res.stream(write);
    if (!alive || !chunked) co_return false;
    co_return co_await write_buffers(sock, asio::buffer("0\r\n\r\n", 5), write_limit);
}

asio::awaitable<void> answer_and_close(tcp::socket& sock, Response res, unsigned version, Duration write_limit) {
    add_cors_headers(res);
    co_await write_plain(sock, res, version ? version : 11, false, false, write_limit);
}

asio::awaitable<void> answer_and_close(tcp::socket& sock, unsigned status, unsigned version, Duration write_limit) {
    co_await answer_and_close(sock, empty_answer(status), version, write_limit);
}

// The body's framing (RFC 9112 6.1, 6.3): 0 when the request may be read, else the status that
// refuses it. Only chunked is applied, and it must come last, once; a Transfer-Encoding beside a
// Content-Length, or in an HTTP/1.0 request, may be an attempt to smuggle a request past a proxy
// that frames the message otherwise.
unsigned framing_refusal(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
    std::vector<std::string_view> codings;
    bool has_transfer_encoding = false;
    for (const auto& field : msg) {
        if (field.name() != bhttp::field::transfer_encoding) continue;
        has_transfer_encoding = true;
        std::string_view list = field.value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            item = item.substr(0, item.find(';'));  // transfer parameters
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) codings.push_back(item);
        }
    }
    if (!has_transfer_encoding) return 0;
    if (msg.version() < 11 || msg.find(bhttp::field::content_length) != msg.end()) return 400;
    if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (beast::iequals(codings[i], "chunked")) return 400;
    return codings.size() > 1 ? 501 : 0;
}

// Closing with unread request bytes makes the peer's stack reset the connection, and the
// client may lose the answer it was just sent (413). So read and drop what still comes, for a
// bounded time and amount, before closing.
asio::awaitable<void> drain_then_close(tcp::socket& sock) {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // The timer's handler runs on this connection's strand, possibly after this function has
    // returned: it touches the socket only while `draining` says the socket still exists.
    auto draining = std::make_shared<bool>(true);
    asio::steady_timer limit(sock.get_executor());
    limit.expires_after(std::chrono::seconds(2));
    limit.async_wait([&sock, draining](error_code) {
        if (!*draining) return;
        error_code ignored_too;
        sock.cancel(ignored_too);
    });
    std::vector<char> scratch(64 * 1024);
    std::size_t dropped = 0;
    while (dropped < 4 * BODY_LIMIT) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
        dropped += n;
    }
    *draining = false;
    limit.cancel();
    sock.close(ignored);
}

// How a connection goes on after a step of its session.
enum class Next {
    go_on,  // a request was read, or its answer written and the connection stays
    close,  // shut down and close
    drain,  // request bytes are left unread: drop them for a while (drain_then_close), then close
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// A request read whole, or with a body too large or unreadable (which the route answers).
struct Incoming {
    Request request;
    unsigned version = 11;
    bool keep_alive = false;
    bool head_only = false;
    bool input_left = false;  // an unread or unreadable rest of the body: the stream is out of step
};

// Feeds the parser the head from `buf`, reading more as needed. Beast bounds the request line and
// the fields each on its own, so the whole head's bound is kept here: the parser is never shown
// more than HEADER_LIMIT bytes of one head, and one that still wants more has overflowed
// (header_limit, with the rest of the head left in `buf`).
asio::awaitable<error_code> parse_head(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser) {
    std::size_t taken = 0;  // head bytes the parser has consumed
    for (;;) {
        if (buf.size() > 0) {
            const std::size_t room = HEADER_LIMIT - taken;
            const std::size_t shown = std::min(buf.size(), room);
            error_code ec;
            const std::size_t used = parser.put(asio::buffer(buf.data().data(), shown), ec);
            buf.consume(used);
            taken += used;
            if (ec != bhttp::error::need_more) co_return ec;
            if (shown == room) co_return bhttp::error::header_limit;
        }
        auto [ec, n] = co_await sock.async_read_some(buf.prepare(beast::read_size(buf, 64 * 1024)), use_tuple);
        buf.commit(n);
        if (ec == asio::error::eof)
            co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        if (ec) co_return ec;
    }
}

// The head, up to HEADER_LIMIT, then the checks that refuse a request before its body is read:
// a head or request line too long, a framing that cannot be followed safely.
asio::awaitable<Next> read_head(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, Duration write_limit,
                                bool& too_large) {
    const error_code ec = co_await parse_head(sock, buf, parser);
    if (ec == bhttp::error::body_limit) {
        too_large = true;
    } else if (ec == bhttp::error::header_limit) {
        const std::string_view unparsed(static_cast<const char*>(buf.data().data()),
                                        std::min(buf.size(), HEADER_LIMIT));
        co_await answer_and_close(sock, oversized_head_status(parser.get().target(), unparsed), 11, write_limit);
        co_return Next::drain;
    } else if (ec) {
        if (!client_gone(ec)) co_await answer_and_close(sock, 400, 11, write_limit);
        co_return Next::close;
    }
    const auto& msg = parser.get();
    if (msg.target().size() > REQUEST_LINE_LIMIT) {
        co_await answer_and_close(sock, 414, msg.version(), write_limit);
        co_return Next::drain;
    }
    if (auto refusal = framing_refusal(msg)) {
        co_await answer_and_close(sock, refusal, msg.version(), write_limit);
        co_return Next::drain;
    }
    co_return Next::go_on;
}

// The body, after the interim 100 answer when the client waits for it. The read's time limit
// ends with the read. A body too large or unreadable is left to the route to answer.
asio::awaitable<Next> read_body(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser,
                                std::unique_ptr<Deadline>& deadline, Duration write_limit, bool& too_large,
                                std::optional<std::string>& body_error) {
    const auto& msg = parser.get();
    const unsigned version = msg.version();
    if (auto expect = msg.find(bhttp::field::expect);
        expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        bhttp::response_serializer<bhttp::empty_body> sr(cont);
        if (!co_await write_message(sock, sr, write_limit)) co_return Next::close;
    }
    auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, use_tuple);
    deadline.reset();
    if (ec == bhttp::error::buffer_overflow) {
        // A chunk-size line or trailer longer than the buffer: the framing cannot be followed any
        // further, so the request fails whatever its route.
        co_await answer_and_close(sock,
                                  text_answer(400, "Failed to buffer the request body: chunk line or trailer too long"),
                                  version, write_limit);
        co_return Next::drain;
    }
    if (ec == bhttp::error::body_limit) too_large = true;
    else if (client_gone(ec)) co_return Next::close;
    else if (ec) body_error = ec.message();
    co_return Next::go_on;
}

// One request, its head and body read within `read_limit`: go_on with `in` filled, or else the
// request was refused (answered here) or the client is gone, and the connection ends as returned.
asio::awaitable<Next> read_request(tcp::socket& sock, beast::flat_buffer& buf, Duration read_limit,
                                   Duration write_limit, Incoming& in) {
    Parser parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(BODY_LIMIT);
    auto deadline = std::make_unique<Deadline>(sock, read_limit);
    bool too_large = false;
    if (auto next = co_await read_head(sock, buf, parser, write_limit, too_large); next != Next::go_on) co_return next;
    std::optional<std::string> body_error;
    if (!too_large && !parser.is_done()) {
        auto next = co_await read_body(sock, buf, parser, deadline, write_limit, too_large, body_error);
        if (next != Next::go_on) co_return next;
    }
    deadline.reset();

    auto& msg = parser.get();
    in.version = msg.version();
    in.input_left = too_large || body_error.has_value();
    in.keep_alive = msg.keep_alive() && !in.input_left;
    in.head_only = msg.method() == bhttp::verb::head;
    in.request = to_request(msg);
    in.request.body_too_large = too_large;
    in.request.body_error = std::move(body_error);
    if (too_large) in.request.body.clear();
    co_return Next::go_on;
}

// The route's answer, or the preflight's, with the cross-origin headers. A handler that throws
// costs a 500 and the connection (`failed`), never the process.
asio::awaitable<Response> handle(const Router& router, Request req, bool& failed) {
    Response res;
    try {
        if (is_preflight(req)) res = preflight_answer();
        else res = co_await router.dispatch(std::move(req));
    } catch (const std::exception& e) {
        LOG_ERROR(LOG, "request handler failed: {}", e.what());
        failed = true;
    }
    if (failed) res = empty_answer(500);
    add_cors_headers(res);
    co_return res;
}

// Writes the answer, streamed or whole. The connection stays when `stay` and the write went
// through; after a failed write nothing more is read.
asio::awaitable<Next> write_response(tcp::socket& sock, Response& res, const Incoming& in, bool stay,
                                     Duration write_limit) {
    bool written = false;
    if (res.stream && !in.head_only) written = co_await write_stream(sock, res, in.version, stay, write_limit);
    else written = co_await write_plain(sock, res, in.version, in.head_only, stay, write_limit);
    if (written && stay) co_return Next::go_on;
    co_return (written && in.input_left) ? Next::drain : Next::close;
}

asio::awaitable<void> close_connection(tcp::socket& sock, Next how) {
    if (how == Next::drain) {
        co_await drain_then_close(sock);
        co_return;
    }
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
}

// Read, handle, write, for as long as both sides keep the connection.
asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const Router> router, Duration read_limit,
                              Duration write_limit) {
    // Bounded, so that no single line (a chunk header with endless extensions, a trailer field)
    // can grow it: the head has its own limit, body bytes are moved out as they are parsed.
    beast::flat_buffer buf(READ_BUFFER_LIMIT);
    Next next = Next::go_on;
    while (next == Next::go_on) {
        Incoming in;
        next = co_await read_request(sock, buf, read_limit, write_limit, in);
        if (next != Next::go_on) break;
        bool failed = false;
        Response res = co_await handle(*router, std::move(in.request), failed);
        next = co_await write_response(sock, res, in, in.keep_alive && !failed, write_limit);
    }
    co_await close_connection(sock, next);
}

Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return Error("invalid port value");
    const Decimal port = parse_decimal(text, 65535);
    if (port.fault != DecimalFault::none) return Error("invalid port value");
    return static_cast<std::uint16_t>(port.value);
}

}  // namespace

struct Listener::Impl {
    tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

asio::awaitable<Result<Listener>> bind_listener(std::string address_text) {
    auto ex = co_await asio::this_coro::executor;
    auto colon = address_text.rfind(':');
    if (colon == std::string::npos) co_return Error("invalid socket address");
    std::string host = address_text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = parse_port(std::string_view(address_text).substr(colon + 1));
    if (!port) co_return std::move(port).error();

    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, *port);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, results] =
            co_await resolver.async_resolve(host, std::to_string(*port), tcp::resolver::numeric_service, use_tuple);
        if (rec) co_return Error(rec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return Error("could not resolve to any address");

    error_code last;
    for (const auto& ep : endpoints) {
        tcp::acceptor acceptor(ex);
        acceptor.open(ep.protocol(), last);
        if (last) continue;
        acceptor.set_option(asio::socket_base::reuse_address(true), last);
        acceptor.bind(ep, last);
        if (last) continue;
        acceptor.listen(1024, last);
        if (last) continue;
        co_return Listener(std::make_unique<Listener::Impl>(Listener::Impl{std::move(acceptor)}));
    }
    co_return Error(last.message());
}

asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                    asio::any_io_executor workers, std::chrono::steady_clock::duration read_limit,
                                    std::chrono::steady_clock::duration write_limit) {
    auto& acceptor = listener.impl().acceptor;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(workers), use_tuple);
        if (!ec) {
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            sock.non_blocking(true, ignored);
            // Peers that vanish from the network are noticed even on an idle event stream.
            sock.set_option(asio::socket_base::keep_alive(true), ignored);
            int idle = 60, interval = 10, count = 3;
            ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
            auto strand = sock.get_executor();
            asio::co_spawn(strand, session(std::move(sock), router, read_limit, write_limit), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    LOG_ERROR(LOG, "connection failed: {}", ex.what());
                }
            });
            continue;
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
            ec == asio::error::connection_reset)
            continue;
        LOG_ERROR(LOG, "accept error: {}", ec.message());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace tarnwick::http
