#include "redis/resp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::resp {
namespace {

TEST(RespEncode, ArgumentsAreBulkStringsByteForByte) {
    std::string out;
    std::vector<std::string> args{"HSET", "k", std::string("a\r\nb\0c", 6), ""};
    encode_command(out, args);
    EXPECT_EQ(out, std::string("*4\r\n$4\r\nHSET\r\n$1\r\nk\r\n$6\r\na\r\nb\0c\r\n$0\r\n\r\n", 39));
}

// Every reply kind, given whole; `want` is the debug text of the parsed value.
TEST(RespParse, EveryReplyKind) {
    struct Case {
        std::string input;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"+OK\r\n", "+OK"},
        {"-ERR wrong\r\n", "-ERR wrong"},
        {":-42\r\n", ":-42"},
        {"$5\r\nhello\r\n", "\"hello\""},
        {"$0\r\n\r\n", "\"\""},
        {"$-1\r\n", "(nil)"},
        {"*-1\r\n", "(nil)"},
        {"_\r\n", "(nil)"},
        {"*2\r\n$1\r\na\r\n:1\r\n", "[\"a\", :1]"},
        {"*0\r\n", "[]"},
        {"%2\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\ng\r\n_\r\n", "%[\"f\", \"v\", \"g\", (nil)]"},
        {"~2\r\n:1\r\n:2\r\n", "~[:1, :2]"},
        {"#t\r\n", "#t"},
        {"#f\r\n", "#f"},
        {",3.25\r\n", ",3.25"},
        {"(3492890328409238509324850943850943825024385\r\n", "(3492890328409238509324850943850943825024385"},
        {"=15\r\ntxt:Some string\r\n", "\"Some string\""},
        {"!21\r\nSYNTAX invalid syntax\r\n", "-SYNTAX invalid syntax"},
        // Push frames and attributes never reach the caller; the value after them does.
        {">3\r\n+message\r\n+ch\r\n$2\r\nhi\r\n:7\r\n", ":7"},
        {"|1\r\n+key-popularity\r\n%1\r\n$1\r\na\r\n,0.19\r\n*1\r\n:2\r\n", "[:2]"},
        {"*1\r\n|1\r\n+ttl\r\n:3\r\n$1\r\nx\r\n", "[\"x\"]"},
    };
    for (const auto& c : cases) {
        Parser p;
        p.feed(c.input);
        auto v = p.next();
        ASSERT_TRUE(v.ok()) << c.input << ": " << v.error().message;
        ASSERT_TRUE(v->has_value()) << c.input;
        EXPECT_EQ(describe(**v), c.want) << c.input;
        EXPECT_EQ(p.buffered(), 0u) << c.input;
    }
}

// Bytes arriving one at a time give the same replies as all at once, and nothing early.
TEST(RespParse, IncrementalFeedingYieldsRepliesOnlyWhenComplete) {
    const std::string stream = "*2\r\n$3\r\nfoo\r\n%1\r\n+a\r\n:5\r\n+OK\r\n$-1\r\n>2\r\n+p\r\n+q\r\n:9\r\n";
    const std::vector<std::string> want = {"[\"foo\", %[+a, :5]]", "+OK", "(nil)", ":9"};
    Parser p;
    std::vector<std::string> got;
    for (char ch : stream) {
        p.feed(std::string_view(&ch, 1));
        for (;;) {
            auto v = p.next();
            ASSERT_TRUE(v.ok()) << v.error().message;
            if (!v->has_value()) break;
            got.push_back(describe(**v));
        }
    }
    EXPECT_EQ(got, want);
}

// Wherever the bytes of a stream are cut, in two pieces or many, the same replies come out in
// the same order, each as soon as its last byte is in and never earlier.
TEST(RespParse, EveryCutOfAStreamGivesTheSameReplies) {
    struct Case {
        std::string stream;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"*3\r\n$1\r\na\r\n*2\r\n:1\r\n*0\r\n%1\r\n+k\r\n~1\r\n#t\r\n+OK\r\n",
         {"[\"a\", [:1, []], %[+k, ~[#t]]]", "+OK"}},
        {"|1\r\n+ttl\r\n:3\r\n:4\r\n>0\r\n>1\r\n*1\r\n+p\r\n$2\r\nhi\r\n", {":4", "\"hi\""}},
        {"*2\r\n|1\r\n+a\r\n+b\r\n+c\r\n$-1\r\n_\r\n=7\r\ntxt:abc\r\n*-1\r\n!3\r\nbad\r\n,1.5\r\n(12\r\n",
         {"[+c, (nil)]", "(nil)", "\"abc\"", "(nil)", "-bad", ",1.5", "(12"}},
    };
    auto drain = [](Parser& p, std::vector<std::string>& got) {
        for (;;) {
            auto v = p.next();
            if (!v.ok()) {
                got.push_back("error: " + v.error().message);
                return;
            }
            if (!v->has_value()) return;
            got.push_back(describe(**v));
        }
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            Parser p;
            std::vector<std::string> got;
            p.feed(std::string_view(c.stream).substr(0, cut));
            drain(p, got);
            std::size_t early = got.size();
            p.feed(std::string_view(c.stream).substr(cut));
            drain(p, got);
            EXPECT_EQ(got, c.want) << "cut at " << cut << " of " << c.stream;
            EXPECT_EQ(p.buffered(), 0u);
            // Replies taken before the cut are exactly those whose bytes all came before it.
            Parser whole_prefix;
            std::vector<std::string> prefix_got;
            whole_prefix.feed(std::string_view(c.stream).substr(0, cut));
            drain(whole_prefix, prefix_got);
            EXPECT_EQ(early, prefix_got.size());
        }
        Parser p;
        std::vector<std::string> got;
        for (char ch : c.stream) {
            p.feed(std::string_view(&ch, 1));
            drain(p, got);
        }
        EXPECT_EQ(got, c.want) << "byte by byte: " << c.stream;
    }
}

// A long reply (the device cache of a big site) read as the connection reads it: the buffer holds
// a read and the element it cut, never the whole reply, and the reply comes out whole.
TEST(RespParse, LongReplyNeedsNoBufferOfItsSize) {
    const std::string value(700, 'v');
    std::string reply = "*20000\r\n";
    for (int i = 0; i < 10000; ++i) {
        const std::string field = std::to_string(1000000 + i);
        reply += "$" + std::to_string(field.size()) + "\r\n" + field + "\r\n";
        reply += "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    reply += ":7\r\n";
    constexpr std::size_t READ = 65536;
    Parser p;
    std::vector<Value> got;
    std::size_t largest = 0;
    for (std::size_t at = 0; at < reply.size(); at += READ) {
        const std::size_t n = std::min(READ, reply.size() - at);
        std::copy_n(reply.data() + at, n, p.prepare(READ).data());
        p.commit(n);
        largest = std::max(largest, p.buffer_capacity());
        for (;;) {
            auto v = p.next();
            ASSERT_TRUE(v.ok()) << v.error().message;
            if (!v->has_value()) break;
            got.push_back(std::move(**v));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].elements.size(), 20000u);
    EXPECT_EQ(got[0].elements[19998].text, "1009999");
    EXPECT_EQ(got[0].elements[19999].text, value);
    EXPECT_EQ(describe(got[1]), ":7");
    EXPECT_EQ(p.buffered(), 0u);
    EXPECT_LE(largest, 3 * READ) << "of a reply of " << reply.size() << " bytes";
}

TEST(RespParse, MalformedInputIsAnErrorNotACrash) {
    const std::vector<std::string> cases = {
        "?x\r\n",               // unknown type byte
        ":12a\r\n",             // bad integer
        "$-2\r\n",              // bad length
        "$3\r\nabcd\r\n",       // bulk not followed by CRLF
        "*99999999999999\r\n",  // too many elements announced
        "$999999999999\r\n",    // bulk too large announced
        "#x\r\n",               // bad boolean
        "=3\r\nabc\r\n",        // verbatim without format
        "%-1\r\n",              // null map
        // Inside an aggregate whose other elements have not arrived: reported now, not after them.
        "*3\r\n:x\r\n", "*3\r\n#x\r\n", "~3\r\n$2\r\nabcd", "%2\r\n=2\r\nab\r\n", "*3\r\n~-1\r\n",
        std::string(200, '*'),  // nested deeper than allowed (incomplete, but depth checked first)
    };
    for (const auto& c : cases) {
        Parser p;
        std::string input = c;
        if (c.front() == '*' && c.size() == 200) {
            input.clear();
            for (int i = 0; i < 100; ++i) input += "*1\r\n";
        }
        p.feed(input);
        auto v = p.next();
        EXPECT_FALSE(v.ok()) << c;
    }
}

}  // namespace
}  // namespace tarnwick::resp
