// The server on the wire: routes and cross-origin headers, refusals, limits, keep-alive, bind.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "run_task.hpp"

#include "http/extract.hpp"
#include "http/server.hpp"
#include "http/start.hpp"
#include "support/http_client.hpp"

namespace tarnwick::http {
namespace {

using test::http_request;
using test::HttpConnection;
using test::InProcessServer;

namespace asio = boost::asio;

// Every route answers its own name and the raw :record_id, so the table shows who was reached.
std::atomic<int> handler_calls{0};

// The handler bumps handler_calls and answers 200 with its name. When the route has record_id, it
// appends a space and the raw, undecoded segment, so "/records/a%20b%FF" echoes back unchanged.
Handler named(std::string name) {
    return [name](Request req) -> asio::awaitable<Response> {
        ++handler_calls;
        std::string body = name;
        if (auto id = req.param("record_id")) body += " " + std::string(*id);
        co_return text_answer(200, body);
    };
}

// Each of the eleven positional slots gets a handler named after it, so a wrong route-to-slot
// wiring shows up as a wrong body.
ApiHandlers named_handlers() {
    return ApiHandlers{named("get_alarms"),           named("put_alarms"),          named("list_records"),
                       named("create_record"),        named("count_records"),       named("count_pending_records"),
                       named("create_record_action"), named("list_record_actions"), named("list_fence_switches"),
                       named("list_area_switches"),   named("web_sse_handler")};
}

// This exact Vary value is expected on every answer, including 404, 405 and preflights.
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";

// Every reply carries exactly one wildcard allow-origin header, the Vary value and no credentials
// header, even for 404 and 405. Trailing slashes and extra segments are 404. A 405 lists the
// allowed methods in the Allow header, with HEAD next to GET.
TEST(HttpServer, RoutesAndCrossOriginHeaders) {
    InProcessServer server(api_routes(named_handlers()));
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
        std::string allow;  // expected Allow header of a 405
    };
    const std::vector<Case> cases = {
        {"GET", "/alarms", {}, 200, "get_alarms", ""},
        {"PUT", "/alarms", {}, 200, "put_alarms", ""},
        {"GET", "/records", {}, 200, "list_records", ""},
        {"GET", "/records?page=1&limit=2", {}, 200, "list_records", ""},
        {"POST", "/records", {}, 200, "create_record", ""},
        {"GET", "/count", {}, 200, "count_records", ""},
        {"GET", "/count/pending", {}, 200, "count_pending_records", ""},
        {"POST", "/records/abc", {}, 200, "create_record_action abc", ""},
        {"GET", "/records/abc", {{"Origin", "http://ui.example"}}, 200, "list_record_actions abc", ""},
        {"GET", "/records/a%20b%FF", {}, 200, "list_record_actions a%20b%FF", ""},
        {"GET", "/fence-switches", {}, 200, "list_fence_switches", ""},
        {"GET", "/area-switches", {}, 200, "list_area_switches", ""},
        {"GET", "/web-sse", {}, 200, "web_sse_handler", ""},
        {"GET", "/records/abc/x", {}, 404, "", ""},
        {"GET", "/records/", {}, 404, "", ""},
        {"GET", "/alarms/", {}, 404, "", ""},
        {"GET", "/", {}, 404, "", ""},
        {"GET", "/nowhere", {{"Origin", "http://ui.example"}}, 404, "", ""},
        {"PUT", "/records", {}, 405, "", "GET,HEAD,POST"},
        {"DELETE", "/alarms", {}, 405, "", "GET,HEAD,PUT"},
        {"POST", "/count/pending", {}, 405, "", "GET,HEAD"},
        {"PUT", "/records/abc", {}, 405, "", "POST,GET,HEAD"},
        // OPTIONS without the preflight header is an ordinary request
        {"OPTIONS", "/alarms", {}, 405, "", "GET,HEAD,PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = http_request(server.port(), c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("vary"), VARY);
        // Counting the header guards against the cross-origin layer and the handler both adding
        // one.
        EXPECT_EQ(reply.count("access-control-allow-origin"), 1u);
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
        if (!c.allow.empty()) {
            EXPECT_EQ(reply.header("allow"), c.allow);
        }
    }
}

// A preflight needs Access-Control-Request-Method. With it, even an unknown path gets a bodiless
// 200 with wildcard allows, and no handler runs.
TEST(HttpServer, PreflightIsAnsweredWithoutAHandler) {
    InProcessServer server(api_routes(named_handlers()));
    for (std::string target : {"/alarms", "/records/abc", "/nowhere"}) {
        SCOPED_TRACE(target);
        // handler_calls is shared by every test in the process, so only the change across one
        // request is compared.
        int before = handler_calls.load();
        auto reply = http_request(server.port(), "OPTIONS", target,
                                  {{"Origin", "http://ui.example"},
                                   {"Access-Control-Request-Method", "PUT"},
                                   {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
        EXPECT_EQ(reply.header("vary"), VARY);
        EXPECT_FALSE(reply.header("access-control-max-age"));
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
        EXPECT_FALSE(reply.header("access-control-expose-headers"));
        EXPECT_EQ(handler_calls.load(), before);
    }
}

// HEAD must report the GET body's length, here 10 for "get_alarms".
TEST(HttpServer, HeadAnswersLikeGetWithoutBody) {
    InProcessServer server(api_routes(named_handlers()));
    auto reply = http_request(server.port(), "HEAD", "/alarms");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(std::string("get_alarms").size()));
}

// A reader standing in for the JSON layer: "bad" is not JSON, a leading '[' is the wrong shape.
JsonRead<std::string> fake_json(std::string_view body) {
    // A syntax failure is expected to reach the client as 400, and a shape failure as 422.
    if (body.starts_with("bad"))
        return JsonReadFailure{JsonReadFailure::Kind::syntax, "expected value at line 1 column 1"};
    if (body.starts_with("[")) return JsonReadFailure{JsonReadFailure::Kind::shape, "[0].level: invalid type"};
    // Only the first 16 bytes are kept, so echoing a body of BODY_LIMIT bytes stays short; the 200
    // cases compare just a prefix.
    return std::string(body.substr(0, 16));
}

// The path parameter is read and may refuse before the body is touched. That order is why the last
// JsonBodyRefusals case answers 400 despite its oversized body and missing content type.
Handler echo_json_body() {
    return [](Request req) -> asio::awaitable<Response> {
        auto id = path_param(req, "record_id");
        if (!id.ok()) co_return std::move(id.refusal());
        auto body = json_body<std::string>(req, fake_json);
        if (!body.ok()) co_return std::move(body.refusal());
        co_return text_answer(200, id.value() + "|" + body.value());
    };
}

// The content type is checked before the size: an oversized body without a JSON type gets 415, not
// 413. A successful read returns "id|body", with the id percent-decoded and required to be valid
// UTF-8.
TEST(HttpServer, JsonBodyRefusals) {
    InProcessServer server({{"POST", "/records/:record_id", echo_json_body()}});
    const std::string json = "application/json";
    // at_limit is exactly BODY_LIMIT bytes ("{" plus BODY_LIMIT-1 spaces) and must be accepted;
    // over_limit is one byte more and must get 413.
    const std::string at_limit = "{" + std::string(BODY_LIMIT - 1, ' ');
    const std::string over_limit = at_limit + " ";
    struct Case {
        std::string target;
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::string text;  // whole answer body, or its start for 200
    };
    const std::vector<Case> cases = {
        {"/records/r1", std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"/records/r1", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"/records/r1", "application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"/records/r1", std::nullopt, over_limit, 415, "Expected request with `Content-Type: application/json`"},
        {"/records/r1", json, over_limit, 413, "Failed to buffer the request body: length limit exceeded"},
        {"/records/r1", json, at_limit, 200, "r1|{   "},
        {"/records/r1", "application/json; charset=utf-8", "{}", 200, "r1|{}"},
        {"/records/r1", "Application/JSON", "{}", 200, "r1|{}"},
        {"/records/r1", "application/vnd.alarm+json", "{}", 200, "r1|{}"},
        {"/records/r1", json, "bad", 400,
         "Failed to parse the request body as JSON: expected value at line 1 column 1"},
        {"/records/r1", json, "[1]", 422,
         "Failed to deserialize the JSON body into the target type: [0].level: invalid type"},
        {"/records/a%20b", json, "{}", 200, "a b|{}"},
        {"/records/%E2%9C%93", json, "{}", 200, "\xE2\x9C\x93|{}"},
        {"/records/%FF", json, "{}", 400, "Invalid URL: Invalid UTF-8 in `record_id`"},
        // the segment is read before the body
        {"/records/%FF", std::nullopt, over_limit, 400, "Invalid URL: Invalid UTF-8 in `record_id`"},
    };
    for (const auto& c : cases) {
        // The body size joins the trace because the at-limit and over-limit cases differ only in
        // length.
        SCOPED_TRACE(c.target + " " + c.content_type.value_or("-") + " " + std::to_string(c.body.size()));
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
        auto reply = http_request(server.port(), "POST", c.target, headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        // fake_json keeps 16 body bytes, so a 200 body is longer than the expected text and only
        // its start is compared.
        if (c.status == 200) {
            EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text);
        } else {
            EXPECT_EQ(reply.body, c.text);
            // Every refusal, whatever its status, is plain UTF-8 text.
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        }
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
}

// With chunked encoding there is no Content-Length to refuse up front, so the limit has to be
// applied as chunks arrive.
TEST(HttpServer, OversizedBodyWithoutLengthIsRefusedToo) {
    InProcessServer server({{"POST", "/records/:record_id", echo_json_body()}});
    HttpConnection c(server.port());
    c.send(
        "POST /records/r1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string piece(64 * 1024, ' ');
    char size_line[32];
    // The size line is hex: 65536 bytes gives "10000\r\n".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    // The loop runs while sent <= BODY_LIMIT. It sends BODY_LIMIT/65536 + 1 whole pieces, which
    // always totals more than BODY_LIMIT.
    for (std::size_t sent = 0; sent <= BODY_LIMIT; sent += piece.size()) c.send(size_line + piece + "\r\n");
    c.send("0\r\n\r\n");
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
}

// Three connections must be dropped within 3 s: one that never writes, one whose head never ends,
// and one left idle after a complete answer.
TEST(HttpServer, ClientsThatSendNothingInTimeAreDisconnected) {
    InProcessServer server(std::vector<Route>{{"GET", "/x", named("x")}}, 2, std::chrono::milliseconds(300));
    HttpConnection silent(server.port());
    HttpConnection half(server.port());
    half.send("GET /x HTTP/1.1\r\nHost: a\r\n");  // a head that never ends
    HttpConnection idle_after_answer(server.port());
    idle_after_answer.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(idle_after_answer.read_reply().has_value());
    EXPECT_TRUE(silent.closed_within(std::chrono::seconds(3)));
    EXPECT_TRUE(half.closed_within(std::chrono::seconds(3)));
    EXPECT_TRUE(idle_after_answer.closed_within(std::chrono::seconds(3)));

    // Requests arrive every 150 ms, under the 300 ms setting, for about 750 ms in all. Staying
    // connected therefore means the idle clock restarts with each request.
    HttpConnection busy(server.port());  // a client that keeps asking stays connected
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        busy.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
        auto reply = busy.read_reply();
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->status, 200);
    }
}

// Pipelined replies must come back in request order. The 404 must not end the connection, and the
// 3-byte POST body must be consumed through Content-Length so the next request parses.
TEST(HttpServer, KeepAliveServesManyRequestsOnOneConnection) {
    InProcessServer server(api_routes(named_handlers()));
    HttpConnection c(server.port());
    // pipelined: three requests in one write
    c.send(
        "GET /alarms HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /records HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    for (auto [status, body] :
         std::vector<std::pair<int, std::string>>{{200, "get_alarms"}, {404, ""}, {200, "create_record"}}) {
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->body, body);
    }
    c.send("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "count_records");
    // HTTP/1.0 without keep-alive: answered, then closed
    c.send("GET /count HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.read_reply());
    EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
}

// An overlong request line is 414, even when measured against HEADER_LIMIT. One header over
// HEADER_LIMIT is 431, and two half-limit headers together with Host also exceed it and get 431.
// Garbage gets 400. Each refusal closes its connection, and the final request shows the server
// still answers.
TEST(HttpServer, OversizedHeadIsRefusedAndTheServerGoesOn) {
    InProcessServer server(api_routes(named_handlers()));
    struct Case {
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET /alarms?" + std::string(REQUEST_LINE_LIMIT + 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"GET /alarms?" + std::string(HEADER_LIMIT + 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"GET /alarms HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(HEADER_LIMIT + 10, 'b') + "\r\n\r\n", 431},
        {"GET /alarms HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(HEADER_LIMIT / 2, 'b') +
             "\r\nX-Big2: " + std::string(HEADER_LIMIT / 2, 'b') + "\r\n\r\n",
         431},
        {"NOT-HTTP\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        HttpConnection conn(server.port());
        conn.send(c.request);
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(conn.closed_within(std::chrono::seconds(5)));
    }
    EXPECT_EQ(http_request(server.port(), "GET", "/alarms").status, 200);
}

using test::run;

// holder keeps an ephemeral port bound for the whole test so one case can hit a busy port. Port
// text with more than five digits is refused whatever its value, while "00000" and "+0" read as
// port 0. Port 0 binds a free port, hence the non-zero check.
TEST(HttpServer, BindFailures) {
    asio::io_context holder_ctx;
    asio::ip::tcp::acceptor holder(holder_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string busy = std::to_string(holder.local_endpoint().port());

    struct Case {
        std::string address;
        std::string error;  // empty: binds
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + busy, "Address already in use"},
        {"127.0.0.1:70000", "invalid port value"},
        {"127.0.0.1:abc", "invalid port value"},
        {"127.0.0.1:", "invalid port value"},
        {"127.0.0.1:-1", "invalid port value"},
        {"127.0.0.1:+", "invalid port value"},
        {"127.0.0.1:000000", "invalid port value"},  // six digits, whatever their value
        {"127.0.0.1:00000", ""},
        {"127.0.0.1:0", ""},
        {"127.0.0.1:+0", ""},
        {"localhost:0", ""},
    };
    // One io_context is reused, and run drives each bind to completion in turn.
    asio::io_context ctx;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = run(ctx, bind_listener(c.address));
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().chain();
            EXPECT_NE(got->port(), 0);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().chain(), c.error);
        }
    }
}

// Given only a port, the server listens on every IPv4 address, and the error names that address.
TEST(HttpServer, StartFailsOnABusyPort) {
    asio::io_context holder_ctx;
    asio::ip::tcp::acceptor holder(holder_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string busy = std::to_string(holder.local_endpoint().port());

    asio::io_context ctx;
    auto got = run(ctx, http_server_start(named_handlers(), busy, ctx.get_executor()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), "cannot listen on 0.0.0.0:" + busy + ": Address already in use");
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// A throwing handler must cost only its own connection: the client gets a 500 with Connection:
// close and the cross-origin header, the socket closes, and another request is still served.
TEST(HttpServer, AFailingHandlerCostsOnlyItsOwnConnection) {
    InProcessServer server({{"GET", "/broken",
                             [](Request) -> asio::awaitable<Response> {
                                 throw std::runtime_error("bug");
                                 // This co_return makes the lambda a coroutine, so the throw
                                 // happens while the server awaits it rather than when the handler
                                 // is called.
                                 co_return empty_answer(200);
                             }},
                            {"GET", "/fine", named("fine")}});
    HttpConnection c(server.port());
    c.send("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
    EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
    EXPECT_EQ(http_request(server.port(), "GET", "/fine").body, "fine");
}

}  // namespace
}  // namespace tarnwick::http
