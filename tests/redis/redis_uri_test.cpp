/*
 * Tests how Redis connection URIs become endpoints. parse_endpoint reads one URI into host, port,
 * user, password, database and RESP version, and errors must leave the password out of their text.
 * parse_uri splits a comma list into cluster nodes and requires them to agree on credentials and
 * options.
 */
#include "redis/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::redis {
namespace {

TEST(RedisUri, Addresses) {
    struct Case {
        std::string uri;
        std::string host;
        std::uint16_t port;
        std::string user, password;
        std::int64_t db;
        bool resp3;
    };
    // Defaults shown by these cases: port 6379, database 0 and RESP2 unless protocol=resp3. User
    // and password are percent-decoded. An IPv6 host loses its brackets. The scheme matches in any
    // case, while the host keeps its case.
    const std::vector<Case> cases = {
        {"redis://127.0.0.1?protocol=resp3", "127.0.0.1", 6379, "", "", 0, true},
        {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0, false},
        {"redis://localhost:7000/3?protocol=resp2", "localhost", 7000, "", "", 3, false},
        {"redis://:s%40cret@h:1", "h", 1, "", "s@cret", 0, false},
        {"redis://al%20ice:p%3Aw@h/0?protocol=resp3", "h", 6379, "al ice", "p:w", 0, true},
        {"redis://[::1]:6380", "::1", 6380, "", "", 0, false},
        {"REDIS://H", "H", 6379, "", "", 0, false},
    };
    // ASSERT stops at the first URI that fails to parse, so the field checks below never read an
    // error result.
    for (const auto& c : cases) {
        auto e = parse_endpoint(c.uri);
        ASSERT_TRUE(e.ok()) << c.uri << ": " << e.error().chain();
        EXPECT_EQ(e->host, c.host) << c.uri;
        EXPECT_EQ(e->port, c.port) << c.uri;
        EXPECT_EQ(e->user, c.user) << c.uri;
        EXPECT_EQ(e->password, c.password) << c.uri;
        EXPECT_EQ(e->db, c.db) << c.uri;
        EXPECT_EQ(e->resp3, c.resp3) << c.uri;
    }
}

// Each URI carries the same password text. That covers rediss, a wrong scheme, a non-numeric or
// negative database, an unknown protocol, a port above 65535, non-URI text, a missing host and the
// empty string.
TEST(RedisUri, RejectedWithoutQuotingTheSecret) {
    const std::vector<std::string> cases = {
        "rediss://:hunter2@127.0.0.1",  // TLS is not offered
        "http://:hunter2@127.0.0.1",
        "redis://:hunter2@127.0.0.1/x",
        "redis://:hunter2@127.0.0.1/-1",
        "redis://:hunter2@127.0.0.1?protocol=resp4",
        "redis://:hunter2@127.0.0.1:99999",
        "not a uri hunter2",
        "redis://:hunter2@",
        "",
    };
    for (const auto& c : cases) {
        auto e = parse_endpoint(c);
        ASSERT_FALSE(e.ok()) << c;
        // The whole error chain is searched, so any context added on top must not repeat the
        // secret either.
        EXPECT_EQ(e.error().chain().find("hunter2"), std::string::npos) << e.error().chain();
    }
}

TEST(RedisUri, CommasMakeClusterNodesThatMustAgree) {
    auto nodes = parse_uri("redis://a:1,redis://b:2,redis://c:3");
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[2].address(), "c:3");
    // A node with credentials that differ from the first node's is refused.
    EXPECT_FALSE(parse_uri("redis://a:1,redis://:pw@b:2").ok());
    // A protocol option on one node only is refused as well.
    EXPECT_FALSE(parse_uri("redis://a:1?protocol=resp3,redis://b:2").ok());
    // A trailing comma leaves an empty node, which makes the whole list fail.
    EXPECT_FALSE(parse_uri("redis://a:1,").ok());
}

}  // namespace
}  // namespace tarnwick::redis
