// The client against a small in-process HTTP server that records what it receives.
#include "clickhouse/client.hpp"
#include "clickhouse/compression.hpp"

#include <gtest/gtest.h>

#include "run_task.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "url/form_urlencoded.hpp"

namespace tarnwick::clickhouse {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

// A row of one string and one unsigned 64-bit number. write_row and read_row handle the fields in
// the same order as COLUMNS lists them, so a row written by one is read back by the other.
struct TextAndNumber {
    std::string text;
    std::uint64_t number = 0;

    // The insert test expects the statement to name the columns in this order, as `text`,`number`.
    // This order must match the order in which write_row writes the fields.
    static constexpr std::array COLUMNS{"text", "number"};
    void write_row(RowBinaryWriter& w) const {
        w.string(text);
        w.u64(number);
    }
    // Each read failure is returned at once. A body that ends inside a row therefore gives the
    // reader's error, never a half-filled row.
    static Result<TextAndNumber> read_row(RowBinaryReader& r) {
        auto text = r.string();
        if (!text) return std::move(text).error();
        auto number = r.u64();
        if (!number) return std::move(number).error();
        return TextAndNumber{std::move(*text), *number};
    }
    bool operator==(const TextAndNumber&) const = default;
};

// Reads only a 32-bit value. The test sends a 64-bit count of 0x100000005 (4294967301) and expects
// 5, so the four leading bytes hold the low half of that count.
struct Low32 {
    std::uint32_t count = 0;
    static constexpr std::array COLUMNS{"count"};
    static Result<Low32> read_row(RowBinaryReader& r) {
        auto v = r.u32();
        if (!v) return std::move(v).error();
        return Low32{*v};
    }
};

// Consumes no bytes per row. A row type like this could never work its way through a non-empty
// body, and the test expects fetch_all to refuse it with its own message.
struct ReadsNothing {
    static constexpr std::array<const char*, 0> COLUMNS{};
    static Result<ReadsNothing> read_row(RowBinaryReader&) { return ReadsNothing{}; }
};

// Says what the fake server does with one request. The defaults are 200, an empty body and a
// kept-alive connection. Tests build it positionally: Reply{200, "", false, false, false, true}
// sets only drop.
struct Reply {
    unsigned status = 200;
    std::string body;
    bool lz4 = false;     // send the body LZ4-compressed with Content-Encoding: lz4
    bool close = false;   // close the connection after answering, without saying so
    bool silent = false;  // never answer
    bool drop = false;    // close the connection at once, without an answer
};

// An HTTP/1.1 server on a loopback port. It records every request, asks the handler for a Reply
// and acts on it. It runs only while the test drives the io_context, which happens through run or
// pause_for.
class FakeServer {
public:
    // Port 0 makes the system pick a free port, and url() reads that port back. The accept loop is
    // only queued here and starts once the io_context runs.
    FakeServer(asio::io_context& ioc, std::function<Reply(const Request&)> handler)
        : ioc_(ioc),
          acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          handler_(std::move(handler)) {
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
    }

    // rest is appended as given, so it should begin with "/". url("") yields just the scheme, host
    // and port.
    std::string url(std::string_view rest = "/") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(rest);
    }

    // Holds every request read on any connection, in arrival order. Each request is stored before
    // the handler runs, so requests that are dropped or never answered are counted too.
    std::vector<Request> requests;
    // Counts the connections accepted. The value before the increment also becomes each session's
    // index, so the first connection is 0.
    int connections = 0;
    // Set just before the handler is called. A handler can read it to treat older connections
    // differently from new ones, as the retry test does.
    int serving = -1;      // the connection (0, 1, ...) of the request being handled
    // std::exchange in session empties this string as it sends it. Only the first answer written
    // after it is set carries these bytes.
    std::string trailing;  // raw bytes sent once, right behind the next answer and in the same write

private:
    // Accepts until the first accept error. Each connection is served by its own detached
    // coroutine, so one silent session does not block the others.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(ioc_, session(std::move(socket), connections++), asio::detached);
        }
    }

    // Serves the requests of one connection one after another. It ends on a read error, a drop, a
    // silent reply, a write error or a close.
    asio::awaitable<void> session(tcp::socket socket, int index) {
        // The buffer lives across requests because async_read may read bytes beyond the current
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            Request req;
            co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            requests.push_back(req);
            serving = index;
            Reply reply = handler_(req);
            // Returning destroys the socket, so the client sees the connection close with no
            // answer.
            if (reply.drop) co_return;
            // The socket stays open and nothing is sent for an hour. That leaves the client's own
            // timeout to end the request.
            if (reply.silent) {
                asio::steady_timer forever(ioc_, std::chrono::hours(1));
                co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            // 11 is HTTP/1.1.
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            if (reply.lz4) {
                res.set(http::field::content_encoding, "lz4");
                // prepare_payload runs afterwards, so Content-Length counts the compressed bytes.
                res.body() = lz4_compress(reply.body);
            } else {
                res.body() = reply.body;
            }
            // The answer promises keep-alive even when reply.close is set. Closing then comes as a
            // surprise to the client, which is what the stale-connection tests need.
            res.keep_alive(true);
            res.prepare_payload();
            // With trailing bytes set, the response is serialized by hand and sent in the same
            // async_write as those bytes. The client then receives them in one piece, right behind
            // the answer.
            if (trailing.empty()) {
                co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                std::ostringstream wire;
                wire << res << std::exchange(trailing, {});
                const std::string bytes = wire.str();
                co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            }
            // Closing after a write error or reply.close ends the session. The socket goes with
            // the coroutine.
            if (ec || reply.close) co_return;
        }
    }

    asio::io_context& ioc_;
    tcp::acceptor acceptor_;
    std::function<Reply(const Request&)> handler_;
};

using test::run;

// Returns the decoded query parameters of the request target, in order, with repeats kept. A
// target without '?' gives an empty list. decltype names the return type.
std::vector<std::pair<std::string, std::string>> params(const Request& req) {
    auto target = std::string(req.target());
    auto q = target.find('?');
    return q == std::string::npos ? decltype(params(req)){} : url::parse_form_urlencoded(target.substr(q + 1));
}

// Builds the RowBinary bytes the client should send or decode for these rows: the rows' write_row
// output, one after another, with no header.
std::string rows_bytes(const std::vector<TextAndNumber>& rows) {
    RowBinaryWriter w;
    for (const auto& r : rows) r.write_row(w);
    return w.bytes();
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT works only in void functions. A bad URL is still
// recorded as a failure.
Client client_for(const FakeServer& server, std::string_view rest = "/") {
    Client client;
    EXPECT_TRUE(client.set_url(server.url(rest)));
    return client;
}

// The URL's own query (cluster, foo) is not forwarded. User and password travel only in headers,
// and execute sends the statement unchanged, with no FORMAT clause.
TEST(ClickHouseClient, RequestCarriesCredentialsDatabaseAndCompressionButNotBaseQuery) {
    asio::io_context ioc;
    FakeServer server(ioc, [](const Request&) { return Reply{}; });
    Client client = client_for(server, "/?cluster=c1&foo=bar");
    client.set_user("user name");
    client.set_password("p@ss:wörd");
    client.set_database("my db");
    auto done = run(ioc, client.execute("CREATE TABLE x (a String)"));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(server.requests.size(), 1u);
    const auto& req = server.requests[0];
    EXPECT_EQ(req.method(), http::verb::post);
    EXPECT_TRUE(req.target().starts_with("/?")) << req.target();
    // The comparison is order-sensitive, so database must come before enable_http_compression.
    EXPECT_EQ(params(req), (std::vector<std::pair<std::string, std::string>>{{"database", "my db"},
                                                                             {"enable_http_compression", "1"}}));
    EXPECT_EQ(req["X-ClickHouse-User"], "user name");
    EXPECT_EQ(req["X-ClickHouse-Key"], "p@ss:wörd");
    EXPECT_EQ(req[http::field::accept_encoding], "lz4");
    EXPECT_EQ(req.body(), "CREATE TABLE x (a String)");
}

// The rows cover an empty string, UINT64_MAX and a 300-byte string. An inserter destroyed without
// end sends nothing, and write is refused after end.
TEST(ClickHouseClient, InsertSendsLz4RowBinaryOnlyWhenEnded) {
    asio::io_context ioc;
    FakeServer server(ioc, [](const Request&) { return Reply{}; });
    Client client = client_for(server);
    std::vector<TextAndNumber> rows{{"u1", 3}, {"", UINT64_MAX}, {std::string(300, 'x'), 0}};

    {
        auto dropped = client.inserter<TextAndNumber>("area_switches");
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write(rows[0]));
    }
    auto inserter = client.inserter<TextAndNumber>("area_switches");
    ASSERT_TRUE(inserter);
    for (const auto& r : rows) ASSERT_TRUE(inserter->write(r));
    auto ended = run(ioc, inserter->end());
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_FALSE(inserter->write(rows[0]));

    ASSERT_EQ(server.requests.size(), 1u);  // the dropped inserter sent nothing
    const auto& req = server.requests[0];
    auto p = params(req);
    // The generated statement travels as the second query parameter.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1], (std::pair<std::string, std::string>{
                        "query", "INSERT INTO area_switches(`text`,`number`) FORMAT RowBinary"}));
    EXPECT_EQ(req[http::field::content_encoding], "lz4");
    // The 1 << 20 argument caps the decompressed size at 1,048,576 bytes, far above what these
    // three rows need.
    auto body = lz4_decompress(req.body(), 1 << 20);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, rows_bytes(rows));
}

// insert_once must send its deduplication token and async_insert=0 with every attempt, including
// failed ones. The exception code comes from the "Code: N." text when the server gives one.
TEST(ClickHouseClient, InsertOnceCarriesItsTokenAndTheServersCode) {
    struct Case {
        const char* name;
        Reply reply;
        int code;  // the exception code reported, -1 for a stored insert
    };
    // The code is -1 for success. "No answer" sets drop, so the server reads the insert and then
    // closes the connection.
    const Case cases[] = {
        {"stored", Reply{}, -1},
        {"refused, the code from the text",
         Reply{500, "Code: 33. DB::Exception: Cannot read all data. (CANNOT_READ_ALL_DATA)\n"}, 33},
        {"refused without a code", Reply{502, "Bad Gateway\n"}, 0},
        {"no answer", Reply{200, "", false, false, false, true}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        FakeServer server(ioc, [&](const Request&) { return c.reply; });
        Client client = client_for(server);
        auto outcome = run(ioc, client.insert_once("INSERT INTO t(`a`) FORMAT RowBinary", "\x01", "tok.0"));
        // exception_code is max(code, 0). A stored insert (-1) and both code-less failures report
        // 0, and the refused insert reports 33.
        EXPECT_EQ(outcome.result.ok(), c.code < 0);
        EXPECT_EQ(outcome.exception_code, std::max(c.code, 0));
        // Even the dropped case has its request recorded, because the server stores it before
        // consulting the reply.
        ASSERT_FALSE(server.requests.empty());
        auto p = params(server.requests[0]);
        EXPECT_NE(
            std::find(p.begin(), p.end(), std::pair<std::string, std::string>{"insert_deduplication_token", "tok.0"}),
            p.end());
        EXPECT_NE(std::find(p.begin(), p.end(), std::pair<std::string, std::string>{"async_insert", "0"}), p.end());
    }
}

// With Compression::none, neither compression header nor the enable_http_compression parameter is
// sent, on inserts or on fetches. The insert body is the raw RowBinary.
TEST(ClickHouseClient, WithoutCompression) {
    asio::io_context ioc;
    FakeServer server(ioc, [](const Request&) { return Reply{200, rows_bytes({{"a", 1}})}; });
    Client client = client_for(server);
    client.set_compression(Compression::none);
    auto inserter = client.inserter<TextAndNumber>("t");
    ASSERT_TRUE(inserter);
    ASSERT_TRUE(inserter->write({"a", 1}));
    ASSERT_TRUE(run(ioc, inserter->end()));
    auto rows = run(ioc, client.fetch_all<TextAndNumber>("select 1"));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<TextAndNumber>{{"a", 1}}));
    ASSERT_EQ(server.requests.size(), 2u);
    for (const auto& req : server.requests) {
        EXPECT_EQ(req.count(http::field::accept_encoding), 0u);
        EXPECT_EQ(req.count(http::field::content_encoding), 0u);
        for (const auto& [k, v] : params(req)) EXPECT_NE(k, "enable_http_compression");
    }
    EXPECT_EQ(server.requests[0].body(), rows_bytes({{"a", 1}}));
}

// A fresh server answers every request of a case with that case's reply. After each check, every
// select that was sent must end with "\nFORMAT RowBinary" and carry wait_end_of_query=1.
TEST(ClickHouseClient, FetchDecodesAnswers) {
    struct Case {
        const char* name;
        Reply reply;
        std::function<void(Client&, asio::io_context&)> check;
    };
    // "α" is a two-byte UTF-8 character. The 70000-byte string makes a large body for the LZ4
    // case.
    std::vector<TextAndNumber> three{{"α", 1}, {"b", 2}, {std::string(70000, 'z'), 3}};
    // Encodes one u64, 0x100000005. The narrower case reads its leading four bytes as 5 and leaves
    // the other four unread, which fetch_one accepts.
    std::string count = [] {
        RowBinaryWriter w;
        w.u64(0x100000005ull);
        return w.bytes();
    }();
    const std::string not_enough = ROWBINARY_NOT_ENOUGH_DATA;
    const Case cases[] = {
        {"all rows, lz4", Reply{200, rows_bytes(three), true},
         [&](Client& c, asio::io_context& ioc) {
             auto rows = run(ioc, c.fetch_all<TextAndNumber>("select * from t"));
             ASSERT_TRUE(rows) << rows.error().message;
             EXPECT_EQ(*rows, three);
         }},
        {"no rows", Reply{200, "", true},
         [&](Client& c, asio::io_context& ioc) {
             auto rows = run(ioc, c.fetch_all<TextAndNumber>("select * from t"));
             ASSERT_TRUE(rows);
             EXPECT_TRUE(rows->empty());
             // An empty answer is an error for fetch_one (NO_ROWS_ERROR), while fetch_all returns
             // an empty vector.
             auto one = run(ioc, c.fetch_one<TextAndNumber>("select * from t"));
             ASSERT_FALSE(one);
             EXPECT_EQ(one.error().message, NO_ROWS_ERROR);
         }},
        {"first row only", Reply{200, rows_bytes(three)},
         [&](Client& c, asio::io_context& ioc) {
             auto one = run(ioc, c.fetch_one<TextAndNumber>("select * from t"));
             ASSERT_TRUE(one);
             EXPECT_EQ(*one, three[0]);
         }},
        {"narrower type reads leading bytes", Reply{200, count, true},
         [&](Client& c, asio::io_context& ioc) {
             auto one = run(ioc, c.fetch_one<Low32>("select count(*) from t"));
             ASSERT_TRUE(one);
             EXPECT_EQ(one->count, 5u);
         }},
        {"row cut short fails the whole query", Reply{200, rows_bytes(three).substr(0, 12)},
         [&](Client& c, asio::io_context& ioc) {
             // 12 bytes is far fewer than the three rows take; the last string alone is 70000
             // bytes. Decoding ends inside a row, and the whole query fails instead of returning
             // the rows before it.
             auto rows = run(ioc, c.fetch_all<TextAndNumber>("select * from t"));
             ASSERT_FALSE(rows);
             EXPECT_EQ(rows.error().message, not_enough);
         }},
        {"invalid utf8", Reply{200, std::string("\x01\xff", 2) + std::string(8, '\0')},
         [&](Client& c, asio::io_context& ioc) {
             // A lone 0xff byte never occurs in valid UTF-8, so the string read fails with
             // ROWBINARY_NOT_UTF8.
             auto rows = run(ioc, c.fetch_all<TextAndNumber>("select * from t"));
             ASSERT_FALSE(rows);
             EXPECT_EQ(rows.error().message, ROWBINARY_NOT_UTF8);
         }},
        {"server exception", Reply{404, "Code: 60. DB::Exception: Unknown table expression identifier 't'.\n", true},
         [&](Client& c, asio::io_context& ioc) {
             // The message is "bad response: " plus the decompressed server text, without its
             // trailing newline.
             auto rows = run(ioc, c.fetch_all<TextAndNumber>("select * from t"));
             ASSERT_FALSE(rows);
             EXPECT_EQ(rows.error().message,
                       "bad response: Code: 60. DB::Exception: Unknown table expression identifier 't'.");
             auto done = run(ioc, c.execute("drop table t"));
             ASSERT_FALSE(done);
             EXPECT_TRUE(done.error().message.starts_with("bad response: Code: 60.")) << done.error().message;
         }},
        {"row type that reads nothing", Reply{200, "abc"},
         [&](Client& c, asio::io_context& ioc) {
             // The body "abc" is not empty, but ReadsNothing consumes none of it.
             auto rows = run(ioc, c.fetch_all<ReadsNothing>("select 1"));
             ASSERT_FALSE(rows);
             EXPECT_EQ(rows.error().message, "a row type read no bytes from a query result");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        FakeServer server(ioc, [&](const Request&) { return c.reply; });
        Client client = client_for(server);
        c.check(client, ioc);
        // Only requests whose body starts with "select" are checked. That covers the fetches and
        // skips "drop table t", which execute sends as given.
        for (const auto& req : server.requests) {
            if (req.body().starts_with("select")) {
                EXPECT_TRUE(req.body().ends_with("\nFORMAT RowBinary")) << req.body();
                auto p = params(req);
                EXPECT_NE(std::find(p.begin(), p.end(), std::pair<std::string, std::string>{"wait_end_of_query", "1"}),
                          p.end());
            }
        }
    }
}

// A one-shot server is used here because FakeServer always compresses its LZ4 bodies correctly.
// The client must report a body labelled lz4 that fails to decode as a bad response.
TEST(ClickHouseClient, DamagedLz4AnswerIsABadResponse) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A server that labels a plain body as LZ4.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            beast::flat_buffer buffer;
            Request req;
            co_await http::async_read(socket, buffer, req, asio::use_awaitable);
            http::response<http::string_body> res{http::status::ok, 11};
            res.set(http::field::content_encoding, "lz4");
            res.body() = "definitely not an lz4 frame";
            res.prepare_payload();
            co_await http::async_write(socket, res, asio::use_awaitable);
        },
        asio::detached);
    Client client;
    // A URL with no path is accepted.
    ASSERT_TRUE(client.set_url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())));
    auto rows = run(ioc, client.fetch_all<TextAndNumber>("select 1"));
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().message.starts_with("bad response: damaged LZ4 data")) << rows.error().message;
}

// A trailing ';' and the blanks after it are stripped. FORMAT then goes on a line of its own, so a
// trailing "-- comment" cannot swallow it.
TEST(ClickHouseClient, TrailingSemicolonAndCommentKeepTheFormatClause) {
    struct Case {
        std::string query;
        std::string sent;
    };
    const Case cases[] = {
        {"select 1", "select 1\nFORMAT RowBinary"},
        {"select 1;  \n", "select 1\nFORMAT RowBinary"},
        {"select 1 -- one", "select 1 -- one\nFORMAT RowBinary"},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        FakeServer server(ioc, [](const Request&) { return Reply{}; });
        Client client = client_for(server);
        // The server answers with an empty body, which fetch_bytes accepts.
        ASSERT_TRUE(run(ioc, client.fetch_bytes(c.query)));
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0].body(), c.sent);
    }
}

// Runs the io_context for how_long. Server coroutines and pending closes make progress meanwhile,
// so the client can notice a closed connection before the next request.
void pause_for(asio::io_context& ioc, std::chrono::milliseconds how_long) {
    asio::steady_timer pause(ioc, how_long);
    run(ioc, [&]() -> asio::awaitable<int> {
        co_await pause.async_wait(asio::use_awaitable);
        co_return 0;
    }());
}

// Two statements share one kept-alive connection. Once the server starts closing connections after
// answering, statements still succeed, but an insert whose connection is dropped before its answer
// fails and is not sent again.
TEST(ClickHouseClient, KeepAliveReuseAndStaleConnections) {
    asio::io_context ioc;
    bool close_after = false, drop = false;
    FakeServer server(ioc, [&](const Request&) {
        Reply r;
        r.close = close_after;
        r.drop = drop;
        return r;
    });
    Client client = client_for(server);
    ASSERT_TRUE(run(ioc, client.execute("select 1")));
    ASSERT_TRUE(run(ioc, client.execute("select 2")));
    EXPECT_EQ(server.connections, 1);

    // The server now drops every connection after its answer: a query on the dropped
    // connection goes again on a fresh one...
    close_after = true;
    ASSERT_TRUE(run(ioc, client.execute("select 3")));  // answered, then dropped
    auto again = run(ioc, client.execute("select 4"));
    ASSERT_TRUE(again) << again.error().message;
    // Four statements went over two connections with one request each, so "select 4" reached the
    // server only once.
    EXPECT_EQ(server.connections, 2);
    EXPECT_EQ(server.requests.size(), 4u);

    // ...but an insert is never sent twice: one whose connection is lost before its answer fails.
    pause_for(ioc, std::chrono::milliseconds(50));
    // The insert opens the third connection (3), and the server reads it (5 requests) and drops
    // it. Both counts staying at that level shows no second attempt.
    drop = true;
    auto inserter = client.inserter<TextAndNumber>("t");
    ASSERT_TRUE(inserter);
    ASSERT_TRUE(inserter->write({"x", 1}));
    auto ended = run(ioc, inserter->end());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().message.starts_with("network error: ")) << ended.error().message;
    EXPECT_EQ(server.connections, 3);
    EXPECT_EQ(server.requests.size(), 5u);
}

// The first answer arrives with a second, unasked answer glued to it. If the client kept that
// connection, the second query would return "stale" instead of answer 2. The second connection
// shows it was discarded.
TEST(ClickHouseClient, BytesBeyondAnAnswerNeverBecomeTheNextAnswer) {
    // An answer followed by a second, unasked one (a confused proxy, a server that answered twice):
    // a later query on that connection would take the unasked answer for its own.
    const std::string unasked =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(rows_bytes({{"stale", 9}}).size()) + "\r\n\r\n" +
        rows_bytes({{"stale", 9}});
    struct Case {
        std::string name;
        bool lz4;
    };
    const Case cases[] = {{"plain answer", false}, {"lz4 answer", true}};
    for (const auto& c : cases) {
        asio::io_context ioc;
        int served = 0;
        FakeServer server(ioc, [&](const Request&) {
            ++served;
            // The fields are status, body, lz4, close=false and silent=false. served numbers the
            // answers 1, 2 so each query can be matched to its own answer.
            return Reply{200, rows_bytes({{"answer", static_cast<std::uint64_t>(served)}}), c.lz4, false, false};
        });
        server.trailing = unasked;
        Client client = client_for(server);
        for (std::uint64_t want = 1; want <= 2; ++want) {
            auto rows = run(ioc, client.fetch_all<TextAndNumber>("select answer"));
            ASSERT_TRUE(rows) << c.name << ": " << rows.error().message;
            EXPECT_EQ(*rows, (std::vector<TextAndNumber>{{"answer", want}})) << c.name;
        }
        EXPECT_EQ(server.connections, 2) << c.name;
    }
}

// A request, an insert above all (never sent twice), must not go out on a kept-alive
// connection the server has closed meanwhile.
TEST(ClickHouseClient, AnIdleConnectionTheServerClosedIsNotUsed) {
    // After the first answer the server quietly closes, and the pause lets the close arrive. The
    // next request, a statement or an insert, must go out on a new connection. Exactly 2 requests
    // shows nothing was sent on the closed one.
    struct Case {
        std::string name;
        bool insert;
    };
    const Case cases[] = {{"statement", false}, {"insert", true}};
    for (const auto& c : cases) {
        asio::io_context ioc;
        int answered = 0;
        FakeServer server(ioc, [&](const Request&) {
            Reply r;
            // True only for the first answer, so the second connection stays open.
            r.close = ++answered == 1;  // closed after the first answer
            return r;
        });
        Client client = client_for(server);
        ASSERT_TRUE(run(ioc, client.execute("select 1")));
        pause_for(ioc, std::chrono::milliseconds(50));
        Result<void> done;
        if (c.insert) {
            auto inserter = client.inserter<TextAndNumber>("t");
            ASSERT_TRUE(inserter);
            ASSERT_TRUE(inserter->write({"x", 1}));
            done = run(ioc, inserter->end());
        } else {
            done = run(ioc, client.execute("select 2"));
        }
        ASSERT_TRUE(done) << c.name << ": " << done.error().message;
        EXPECT_EQ(server.connections, 2) << c.name;
        EXPECT_EQ(server.requests.size(), 2u) << c.name;
    }
}

// Kept-alive connections that fail once a request is on them (the server dropped them after
// reading it): the retry goes out on a new connection, not on the next kept-alive one.
TEST(ClickHouseClient, RetryAfterAStaleConnectionGoesOutOnAFreshOne) {
    asio::io_context ioc;
    bool drop_old = false;
    // A pointer is used because the server does not exist yet when the handler is built. It is set
    // right after construction.
    const int* serving = nullptr;
    FakeServer server(ioc, [&](const Request&) {
        Reply r;
        r.drop = drop_old && *serving < 2;
        return r;
    });
    serving = &server.serving;
    Client client = client_for(server);
    auto both = run(ioc, [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        // The && operator runs both statements at once, so neither finds an idle connection and
        // two are opened.
        auto [a, b] = co_await (client.execute("select 1") && client.execute("select 2"));
        co_return a.ok() && b.ok();
    }());
    ASSERT_TRUE(both);
    ASSERT_EQ(server.connections, 2);  // both kept alive
    // From now on, requests on connections 0 and 1 are read and then dropped. Only a new
    // connection, index 2 or above, answers.
    drop_old = true;
    auto done = run(ioc, client.execute("select 3"));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(server.connections, 3);
    // The count is 4, not 5: the retry after the first drop did not try the other kept-alive
    // connection.
    EXPECT_EQ(server.requests.size(), 4u);  // once on a kept-alive connection, once on the new one
}

// A name lookup that stalls (a silent name server) fails its request within the request's
// time-out and does not hold up another request's lookup.
TEST(ClickHouseClient, NameLookupIsBoundByTheRequestTimeout) {
    // stalled's lookup sleeps 3 s, yet both requests must finish within 1500 ms. That holds only
    // if the lookup does not block the io_context thread, so that quick can be served meanwhile.
    asio::io_context ioc;
    FakeServer server(ioc, [](const Request&) { return Reply{}; });
    // Strips the scheme and host from url(""), leaving just the port digits.
    auto port = server.url("").substr(std::string("http://127.0.0.1:").size());
    Client stalled;
    ASSERT_TRUE(stalled.set_url("http://stalled.test:" + port + "/"));
    stalled.set_request_timeout(std::chrono::milliseconds(300));
    stalled.set_name_lookup([](const std::string&) -> Result<std::vector<std::string>> {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::vector<std::string>{"127.0.0.1"};
    });
    Client quick;
    ASSERT_TRUE(quick.set_url("http://quick.test:" + port + "/"));
    quick.set_name_lookup([](const std::string& host) -> Result<std::vector<std::string>> {
        // Refuses any other host, so handing quick the wrong name would make it fail.
        if (host != "quick.test") return Error("unknown host");
        return std::vector<std::string>{"127.0.0.1"};
    });
    auto started = std::chrono::steady_clock::now();
    auto [slow_done, quick_done] = run(ioc, [&]() -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await (stalled.execute("select 1") && quick.execute("select 2"));
        co_return std::make_pair(std::move(a), std::move(b));
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_FALSE(slow_done);
    // The message names the host and the 300 ms request timeout.
    EXPECT_EQ(slow_done.error().message, "network error: cannot resolve stalled.test: no answer within 300 ms");
    EXPECT_TRUE(quick_done) << quick_done.error().message;
}

// After 2100 ms idle, the kept connection is no longer used, and the second statement opens a new
// one.
TEST(ClickHouseClient, IdleConnectionsAreRetired) {
    asio::io_context ioc;
    FakeServer server(ioc, [](const Request&) { return Reply{}; });
    Client client = client_for(server);
    ASSERT_TRUE(run(ioc, client.execute("select 1")));
    asio::steady_timer pause(ioc, std::chrono::milliseconds(2100));
    run(ioc, [&]() -> asio::awaitable<int> {
        co_await pause.async_wait(asio::use_awaitable);
        co_return 0;
    }());
    ASSERT_TRUE(run(ioc, client.execute("select 2")));
    EXPECT_EQ(server.connections, 2);
}

TEST(ClickHouseClient, NetworkFailures) {
    asio::io_context ioc;
    FakeServer silent(ioc, [](const Request&) { return Reply{200, "", false, false, true}; });
    // The acceptor is destroyed when the lambda returns, so connecting to its port is expected to
    // fail. The case's "cannot connect" prefix checks this.
    std::uint16_t closed_port = [&] {
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return a.local_endpoint().port();
    }();

    struct Case {
        std::string url;
        std::string want_prefix;
    };
    const Case cases[] = {
        {silent.url(), "network error: no answer within 300 ms"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "network error: cannot connect to 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        Client client;
        ASSERT_TRUE(client.set_url(c.url));
        client.set_user("secret-user");
        client.set_password("secret-password");
        client.set_request_timeout(std::chrono::milliseconds(300));
        auto started = std::chrono::steady_clock::now();
        auto done = run(ioc, client.execute("select 0"));
        ASSERT_FALSE(done) << c.url;
        EXPECT_TRUE(done.error().message.starts_with(c.want_prefix)) << done.error().message;
        // The user name and password must not appear in any error text.
        EXPECT_EQ(done.error().message.find("secret"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(ClickHouseClient, RefusedSettings) {
    struct Case {
        std::string url;
        std::string want;
    };
    const Case cases[] = {
        {"ftp://h/", "unsupported scheme ftp of the ClickHouse URL"},
        {"file:///x", "unsupported scheme file of the ClickHouse URL"},
        {"not a url", "relative URL without a base"},
    };
    for (const auto& c : cases) {
        Client client;
        auto set = client.set_url(c.url);
        ASSERT_FALSE(set) << c.url;
        EXPECT_EQ(set.error().message, c.want);
    }
    asio::io_context ioc;
    Client unset;
    auto done = run(ioc, unset.execute("select 0"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "network error: no server URL is set");
}

// A table may carry one "db." prefix; a second dot, an empty name, or blanks and ';' in a name are
// refused. Columns are backquoted, and a blank in a column name is refused as well.
TEST(ClickHouseClient, InsertStatements) {
    struct Case {
        std::string table;
        std::vector<std::string_view> columns;
        std::string want;  // "" for a refusal
    };
    const Case cases[] = {
        {"alarm_actions",
         {"record_id", "status", "remark", "created_at"},
         "INSERT INTO alarm_actions(`record_id`,`status`,`remark`,`created_at`) FORMAT RowBinary"},
        {"db.t", {"a"}, "INSERT INTO db.t(`a`) FORMAT RowBinary"},
        {"t; DROP TABLE x", {"a"}, ""},
        {"", {"a"}, ""},
        {"t", {"a b"}, ""},
        {"a.b.c", {"a"}, ""},
    };
    for (const auto& c : cases) {
        auto got = insert_statement(c.table, c.columns);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.table;
        } else {
            ASSERT_TRUE(got) << c.table;
            EXPECT_EQ(*got, c.want);
        }
    }
}

// The fixed seed 7 makes the random 300000 bytes repeatable. Together with the empty string, one
// byte and 1 MiB of 'r', they cover empty, tiny, barely compressible and highly compressible
// input.
TEST(Lz4Frames, RoundTripAndDamage) {
    std::mt19937 rng(7);
    std::string random(300000, '\0');
    for (auto& ch : random) ch = static_cast<char>(rng());
    for (const std::string& data : {std::string(), std::string("a"), std::string(1 << 20, 'r'), random}) {
        auto packed = lz4_compress(data);
        auto back = lz4_decompress(packed, 4 << 20);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, data);
    }
    // Two frames one after the other decode into one string, so the decoder keeps reading frames
    // until the input ends.
    auto two = lz4_compress("ab") + lz4_compress("cd");
    EXPECT_EQ(*lz4_decompress(two, 100), "abcd");

    // Cutting 5 bytes ends the input inside a frame. A 1000-byte cap against the 1 MiB output must
    // fail, with the cap named in the message.
    auto big = lz4_compress(std::string(1 << 20, 'r'));
    struct Case {
        const char* name;
        std::string input;
        std::size_t max;
        std::string want_prefix;
    };
    const Case cases[] = {
        {"truncated", big.substr(0, big.size() - 5), 4 << 20, "LZ4 data ends inside a frame"},
        {"not lz4", "plain text", 100, "damaged LZ4 data"},
        {"too large", big, 1000, "answer larger than 1000 bytes"},
    };
    for (const auto& c : cases) {
        auto got = lz4_decompress(c.input, c.max);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message.starts_with(c.want_prefix)) << c.name << ": " << got.error().message;
    }
}

}  // namespace
}  // namespace tarnwick::clickhouse
