// The ClickHouse client's transport: HTTP(S) requests on pooled keep-alive connections.
#include "clickhouse/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "clickhouse/compression.hpp"
#include "clickhouse/sql.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace tarnwick::clickhouse {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* LOG = "tarnwick::clickhouse";

// The server closes keep-alive connections after a few idle seconds (3 s on older servers);
// a connection idle longer than this is never reused, so a request is not sent on a socket
// the server is closing.
constexpr auto IDLE_LIMIT = std::chrono::seconds(2);
constexpr std::size_t MAX_IDLE_CONNECTIONS = 16;
constexpr std::size_t MAX_ANSWER_BYTES = 256u * 1024 * 1024;

struct Connection {
    asio::any_io_executor executor;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    Clock::time_point idle_since;

    beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }

    // Bytes that arrived after an answer belong to no request of ours: on a reused connection
    // the next caller would read them as its own answer. A connection the server has closed
    // shows as end of stream on a non-blocking peek; a request sent on it would be lost.
    bool closed_or_holds_unasked_bytes() {
        if (buffer.size() > 0) return true;
        if (tls && SSL_pending(tls->native_handle()) > 0) return true;
        char byte;
        ssize_t n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
};

Result<std::vector<std::string>> system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
    std::vector<std::string> out;
    for (auto* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* where = a->ai_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            ::inet_ntop(a->ai_family, where, text, sizeof text))
            out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

// What a lookup thread hands back; the thread may outlive the request that started it.
struct LookupSlot {
    std::mutex mutex;
    std::optional<Result<std::vector<std::string>>> result;
};

struct Outgoing {
    std::string target;
    std::string body;
    bool lz4_body = false;
    bool may_retry = false;  // statements that may run twice; never an INSERT
};

struct Answer {
    unsigned status = 0;
    std::string body;
    std::string content_encoding;
    bool exception_header = false;
    int exception_code = 0;
    bool keep_alive = false;
};

// A header value cannot hold line breaks or other control bytes.
bool header_safe(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

Error network_error(std::string_view what, const boost::system::error_code& ec) {
    return Error(fmt::format("network error: {}: {}", what, ec.message()));
}

std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// The number a text begins with ("33" of "33", or of "Code: 33. DB::Exception..." after its
// prefix); 0 when there is none.
int leading_code(std::string_view text) {
    int code = 0;
    std::from_chars(text.data(), text.data() + text.size(), code);
    return code;
}

bool is_stale_connection_error(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == http::error::partial_message;
}

}  // namespace

struct Client::State {
    bool url_set = false;
    bool tls = false;
    std::string connect_host;  // without the brackets of an IPv6 literal
    std::string host_header;
    std::string port;
    std::string path = "/";
    std::string user;
    std::string password;
    std::string database;
    std::optional<std::string> cluster;
    Compression compression = Compression::lz4;
    std::chrono::milliseconds timeout{30000};
    std::shared_ptr<ssl::context> tls_context;
    NameLookup lookup = system_lookup;

    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;

    std::unique_ptr<Connection> take_idle(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        std::erase_if(idle, [&](const auto& c) {
            return now - c->idle_since >= IDLE_LIMIT || c->closed_or_holds_unasked_bytes();
        });
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->executor == executor) {
                auto conn = std::move(*it);
                idle.erase(std::next(it).base());
                return conn;
            }
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<Connection> conn) {
        conn->idle_since = Clock::now();
        std::lock_guard lock(mutex);
        if (idle.size() >= MAX_IDLE_CONNECTIONS) idle.erase(idle.begin());
        idle.push_back(std::move(conn));
    }

    std::string target(const std::vector<std::pair<std::string, std::string>>& extra) const {
        std::vector<std::pair<std::string, std::string>> params;
        if (!database.empty()) params.emplace_back("database", database);
        if (compression == Compression::lz4) params.emplace_back("enable_http_compression", "1");
        params.insert(params.end(), extra.begin(), extra.end());
        if (params.empty()) return path;
        return path + "?" + url::serialize_form_urlencoded(params);
    }

    // The lookup runs on a thread of its own and is polled, so nothing of the caller's is left
    // for it to touch when it ends after the deadline.
    asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(asio::any_io_executor executor,
                                                                Clock::time_point deadline) {
        auto port_number = static_cast<std::uint16_t>(std::stoul(port));
        boost::system::error_code parse_ec;
        auto literal = asio::ip::make_address(connect_host, parse_ec);
        if (!parse_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port_number)};

        auto slot = std::make_shared<LookupSlot>();
        std::thread([slot, lookup = lookup, host = connect_host] {
            auto found = lookup(host);
            std::lock_guard lock(slot->mutex);
            slot->result = std::move(found);
        }).detach();
        asio::steady_timer pause(executor);
        for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(25))) {
            {
                std::lock_guard lock(slot->mutex);
                if (slot->result) break;
            }
            if (Clock::now() >= deadline)
                co_return Error(fmt::format("network error: cannot resolve {}: no answer within {} ms", connect_host,
                                            timeout.count()));
            pause.expires_at(std::min(Clock::now() + step, deadline));
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return network_error(fmt::format("cannot resolve {}", connect_host), ec);
        }
        std::lock_guard lock(slot->mutex);
        auto& found = *slot->result;
        if (!found)
            co_return Error(fmt::format("network error: cannot resolve {}: {}", connect_host, found.error().message));
        std::vector<tcp::endpoint> endpoints;
        for (const auto& text : *found) {
            auto address = asio::ip::make_address(text, parse_ec);
            if (!parse_ec) endpoints.emplace_back(address, port_number);
        }
        if (endpoints.empty())
            co_return Error(fmt::format("network error: cannot resolve {}: no address", connect_host));
        co_return endpoints;
    }

    asio::awaitable<Result<std::unique_ptr<Connection>>> open(asio::any_io_executor executor,
                                                              Clock::time_point deadline) {
        boost::system::error_code ec;
        auto endpoints = co_await resolve(executor, deadline);
        if (!endpoints) co_return std::move(endpoints).error();

        auto conn = std::make_unique<Connection>();
        conn->executor = executor;
        beast::tcp_stream stream(executor);
        stream.expires_at(deadline);
        co_await stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return network_error(fmt::format("cannot connect to {}", host_header), ec);
        if (!tls) {
            conn->plain = std::make_unique<beast::tcp_stream>(std::move(stream));
            co_return conn;
        }

        conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *tls_context);
        boost::system::error_code parse_ec;
        bool ip_literal = (asio::ip::make_address(connect_host, parse_ec), !parse_ec);
        // Server name indication is for names only; certificates of an address are checked
        // against the address.
        if (!ip_literal && !SSL_set_tlsext_host_name(conn->tls->native_handle(), connect_host.c_str()))
            co_return Error("network error: cannot set the TLS server name");
        conn->tls->set_verify_mode(ssl::verify_peer);
        conn->tls->set_verify_callback(ssl::host_name_verification(connect_host));
        co_await conn->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return network_error(fmt::format("TLS handshake with {}", host_header), ec);
        co_return conn;
    }

    template <class Stream>
    asio::awaitable<boost::system::error_code> exchange(Stream& stream, Connection& conn, const Outgoing& out,
                                                        Clock::time_point deadline, Answer& answer) {
        http::request<http::string_body> req{http::verb::post, out.target, 11};
        req.set(http::field::host, host_header);
        req.set(http::field::user_agent, "tarnwick");
        if (!user.empty()) req.set("X-ClickHouse-User", user);
        if (!password.empty()) req.set("X-ClickHouse-Key", password);
        if (compression == Compression::lz4) req.set(http::field::accept_encoding, "lz4");
        if (out.lz4_body) req.set(http::field::content_encoding, "lz4");
        req.keep_alive(true);
        req.body() = out.body;
        req.prepare_payload();

        boost::system::error_code ec;
        conn.lowest().expires_at(deadline);
        co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;

        http::response_parser<http::string_body> parser;
        parser.body_limit(MAX_ANSWER_BYTES);
        co_await http::async_read(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        auto& res = parser.get();
        answer.status = res.result_int();
        answer.content_encoding = std::string(res[http::field::content_encoding]);
        if (auto code = res.find("X-ClickHouse-Exception-Code"); code != res.end()) {
            answer.exception_header = true;
            answer.exception_code = leading_code(std::string_view(code->value().data(), code->value().size()));
        }
        answer.keep_alive = res.keep_alive();
        answer.body = std::move(res.body());
        co_return ec;
    }

    asio::awaitable<Result<Answer>> round_trip(Outgoing out) {
        if (!url_set) co_return Error("network error: no server URL is set");
        if (!header_safe(user) || !header_safe(password))
            co_return Error("network error: the user name or password holds a control character");
        auto executor = co_await asio::this_coro::executor;
        auto deadline = Clock::now() + timeout;
        for (int attempt = 0;; ++attempt) {
            // A retry goes on a new connection: the other idle ones may be just as stale.
            auto conn = attempt == 0 ? take_idle(executor) : nullptr;
            bool reused = conn != nullptr;
            if (!conn) {
                auto opened = co_await open(executor, deadline);
                if (!opened) co_return std::move(opened).error();
                conn = std::move(*opened);
            }
            Answer answer;
            boost::system::error_code ec;
            if (conn->plain) ec = co_await exchange(*conn->plain, *conn, out, deadline, answer);
            else ec = co_await exchange(*conn->tls, *conn, out, deadline, answer);
            if (!ec) {
                if (answer.keep_alive && !conn->closed_or_holds_unasked_bytes()) give_back(std::move(conn));
                co_return answer;
            }
            // A kept-alive connection the server closed meanwhile fails before any answer;
            // a statement that may run twice then goes once more on a fresh connection.
            if (reused && out.may_retry && attempt == 0 && is_stale_connection_error(ec)) {
                LOG_DEBUG(LOG, "Kept-alive connection was closed ({}), retrying", ec.message());
                continue;
            }
            if (ec == beast::error::timeout)
                co_return Error(fmt::format("network error: no answer within {} ms", timeout.count()));
            co_return network_error("request failed", ec);
        }
    }

    // `code`, when given, receives the server's exception code of a refusal.
    asio::awaitable<Result<std::string>> request(Outgoing out, int* code = nullptr) {
        auto answer = co_await round_trip(std::move(out));
        if (!answer) co_return std::move(answer).error();
        std::string body = std::move(answer->body);
        if (!answer->content_encoding.empty()) {
            if (!beast::iequals(answer->content_encoding, "lz4"))
                co_return Error(fmt::format("bad response: unsupported content encoding {}", answer->content_encoding));
            auto plain = lz4_decompress(body, MAX_ANSWER_BYTES);
            if (!plain) co_return Error("bad response: " + plain.error().message);
            body = std::move(*plain);
        }
        if (answer->status != 200 || answer->exception_header) {
            body = trim_end(std::move(body));
            if (body.empty()) body = fmt::format("HTTP status {}", answer->status);
            constexpr std::string_view CODE = "Code: ";
            if (code)
                *code = answer->exception_code != 0 ? answer->exception_code
                        : body.starts_with(CODE)    ? leading_code(std::string_view(body).substr(CODE.size()))
                                                    : 0;
            co_return Error("bad response: " + body);
        }
        co_return body;
    }
};

Client::Client() : state_(std::make_shared<State>()) {}

Result<void> Client::set_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::move(parsed).error();
    const auto& u = *parsed;
    if (u.scheme() != "http" && u.scheme() != "https")
        return Error(fmt::format("unsupported scheme {} of the ClickHouse URL", u.scheme()));
    auto host = u.host();
    auto port = u.port_or_known_default();
    if (!host || host->empty() || !port) return Error("the ClickHouse URL has no host");
    auto& s = *state_;
    s.tls = u.scheme() == "https";
    s.connect_host = *host;
    if (s.connect_host.size() >= 2 && s.connect_host.front() == '[')
        s.connect_host = s.connect_host.substr(1, s.connect_host.size() - 2);
    s.host_header = u.port() ? fmt::format("{}:{}", *host, *u.port()) : *host;
    s.port = std::to_string(*port);
    s.path = u.path().empty() ? "/" : u.path();
    if (s.tls && !s.tls_context) {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) return Error(fmt::format("cannot load the system certificate store: {}", ec.message()));
        s.tls_context = std::move(ctx);
    }
    s.url_set = true;
    return {};
}

void Client::set_user(std::string user) { state_->user = std::move(user); }
void Client::set_password(std::string password) { state_->password = std::move(password); }
void Client::set_database(std::string database) { state_->database = std::move(database); }
void Client::set_compression(Compression compression) { state_->compression = compression; }
void Client::set_request_timeout(std::chrono::milliseconds timeout) { state_->timeout = timeout; }
void Client::set_name_lookup(NameLookup lookup) { state_->lookup = std::move(lookup); }
void Client::set_cluster(std::string cluster) { state_->cluster = std::move(cluster); }

Settings Client::foreground_insert_settings() const {
    if (!state_->cluster) return {};
    return {{"distributed_foreground_insert", "1"}};
}

// Each operation keeps the shared state alive for its whole run, whatever becomes of the
// handle it was called on.
asio::awaitable<Result<void>> Client::execute(std::string query) const {
    auto state = state_;
    Outgoing out{state->target({}), std::move(query), false, true};
    auto body = co_await state->request(std::move(out));
    if (!body) co_return std::move(body).error();
    co_return Result<void>();
}

asio::awaitable<Result<std::string>> Client::fetch_bytes(std::string query) const {
    // A trailing ";" would end the statement before the FORMAT clause; the line break keeps a
    // trailing line comment from swallowing it.
    while (!query.empty() && std::isspace(static_cast<unsigned char>(query.back()))) query.pop_back();
    if (!query.empty() && query.back() == ';') query.pop_back();
    query += "\nFORMAT RowBinary";
    // The server holds the answer back until the query has ended, so an error in the middle of
    // a result arrives as an error status rather than as a cut-off 200 answer.
    auto state = state_;
    Outgoing out{state->target({{"wait_end_of_query", "1"}}), std::move(query), false, true};
    co_return co_await state->request(std::move(out));
}

asio::awaitable<Result<void>> Client::insert_bytes(std::string statement, std::string rows, Settings settings) const {
    auto outcome = co_await insert_once(std::move(statement), std::move(rows), {}, std::move(settings));
    co_return std::move(outcome.result);
}

asio::awaitable<InsertOutcome> Client::insert_once(std::string statement, std::string rows,
                                                   std::string deduplication_token, Settings settings) const {
    auto state = state_;
    bool lz4 = state->compression == Compression::lz4;
    std::vector<std::pair<std::string, std::string>> params{{"query", std::move(statement)}};
    if (!deduplication_token.empty()) {
        params.emplace_back("insert_deduplication_token", std::move(deduplication_token));
        // A server whose profile turns asynchronous inserts on would not deduplicate them.
        params.emplace_back("async_insert", "0");
    }
    params.insert(params.end(), std::make_move_iterator(settings.begin()), std::make_move_iterator(settings.end()));
    Outgoing out{state->target(params), lz4 ? lz4_compress(rows) : std::move(rows), lz4, false};
    InsertOutcome outcome;
    auto body = co_await state->request(std::move(out), &outcome.exception_code);
    if (!body) outcome.result = std::move(body).error();
    co_return outcome;
}

Result<std::string> insert_statement(std::string_view table, const std::vector<std::string_view>& columns) {
    auto dot = table.find('.');
    bool ok = dot == std::string_view::npos
                  ? is_plain_identifier(table)
                  : is_plain_identifier(table.substr(0, dot)) && is_plain_identifier(table.substr(dot + 1));
    if (!ok) return Error(fmt::format("invalid table name `{}`", table));
    std::string statement = fmt::format("INSERT INTO {}(", table);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!is_plain_identifier(columns[i])) return Error(fmt::format("invalid column name `{}`", columns[i]));
        if (i > 0) statement += ',';
        statement += fmt::format("`{}`", columns[i]);
    }
    statement += ") FORMAT RowBinary";
    return statement;
}

}  // namespace tarnwick::clickhouse
