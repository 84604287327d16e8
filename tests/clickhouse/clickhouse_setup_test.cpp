#include "clickhouse/init.hpp"

#include <gtest/gtest.h>

namespace tarnwick::clickhouse {
namespace {

TEST(ClickHouseSetup, FromUri) {
    struct Case {
        std::string uri;
        std::string client_uri;
        std::optional<std::string> cluster;
        std::string retention;
        std::string database;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"http://default@127.0.0.1:8123/tarnvale", "http://127.0.0.1:8123/", std::nullopt, "30", "tarnvale", "default",
         ""},
        {"http://u:p@h:8123/db?cluster=c1&ttl=7&itv=100&foo=bar", "http://h:8123/?foo=bar", "c1", "7", "db", "u", "p"},
        {"http://h/?Cluster=c1", "http://h/?Cluster=c1", std::nullopt, "30", "tarnvale", "", ""},
        {"http://h/?cluster=a&cluster=b&ttl=5&ttl=9", "http://h/", "a", "5", "tarnvale", "", ""},
        {"http://h", "http://h/", std::nullopt, "30", "tarnvale", "", ""},
        {"http://h/", "http://h/", std::nullopt, "30", "tarnvale", "", ""},
        {"http://h//name", "http://h/", std::nullopt, "30", "name", "", ""},
        {"http://h/a/b", "http://h/", std::nullopt, "30", "a/b", "", ""},
        {"http://h:80/x", "http://h/", std::nullopt, "30", "x", "", ""},
        {"https://h:8443/x?itv=1", "https://h:8443/", std::nullopt, "30", "x", "", ""},
        {"http://u%40x:p%3Aw%25d@h/", "http://h/", std::nullopt, "30", "tarnvale", "u@x", "p:w%d"},
        {"http://h/?a=b%20c&x&a=1+2", "http://h/?a=b%20c&x=&a=1%202", std::nullopt, "30", "tarnvale", "", ""},
        {"http://h/?ttl=0007", "http://h/", std::nullopt, "7", "tarnvale", "", ""},
        {"http://h/db%3Bx", "http://h/", std::nullopt, "30", "db%3Bx", "", ""},
        {"http://h/?&&cluster=c&&", "http://h/", "c", "30", "tarnvale", "", ""},
    };
    for (const auto& c : cases) {
        auto got = clickhouse_setup_from_uri(c.uri);
        ASSERT_TRUE(got) << c.uri << ": " << got.error().message;
        EXPECT_EQ(got->client_uri, c.client_uri) << c.uri;
        EXPECT_EQ(got->cluster, c.cluster) << c.uri;
        EXPECT_EQ(got->retention_days, c.retention) << c.uri;
        EXPECT_EQ(got->database, c.database) << c.uri;
        EXPECT_EQ(got->user, c.user) << c.uri;
        EXPECT_EQ(got->password, c.password) << c.uri;
    }
}

TEST(ClickHouseSetup, Refusals) {
    struct Case {
        std::string uri;
        std::string want;
    };
    const std::string bad_ttl = "in the ClickHouse URI: expected a positive whole number of days";
    const std::string empty_cluster =
        "the ClickHouse URI has an empty `cluster`: name the cluster or leave the key out";
    const std::string in_query =
        "the ClickHouse URI carries `user` or `password` in its query; give the credentials before the host instead "
        "(http://user:password@host:port/database)";
    const Case cases[] = {
        {"file:///x", "Failed to set username"},
        {"foo:bar", "Failed to set username"},
        {"127.0.0.1:8123", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"http://h/?ttl=abc", "invalid ttl `abc` " + bad_ttl},
        {"http://h/?ttl=0", "invalid ttl `0` " + bad_ttl},
        {"http://h/?ttl=-1", "invalid ttl `-1` " + bad_ttl},
        {"http://h/?ttl=", "invalid ttl `` " + bad_ttl},
        {"http://h/?ttl=7%20DAY;DROP", "invalid ttl `7 DAY;DROP` " + bad_ttl},
        {"http://h/?ttl=99999999999999999999999", "invalid ttl `99999999999999999999999` " + bad_ttl},
        {"http://u:p%0Ax@h/", "the user name or password of the ClickHouse URI holds a control character"},
        {"http://h/?cluster=", empty_cluster},
        {"http://h/?cluster=&cluster=c1", empty_cluster},
        {"http://h/db?user=u&password=s3cret", in_query},
        {"http://u@h/db?password=s3cret", in_query},
        {"http://h/?cluster=c1&user=u", in_query},
    };
    for (const auto& c : cases) {
        auto got = clickhouse_setup_from_uri(c.uri);
        ASSERT_FALSE(got) << c.uri;
        EXPECT_EQ(got.error().message, c.want) << c.uri;
    }
}

TEST(ClickHouseSetup, QueryPairHelpers) {
    std::vector<std::pair<std::string, std::string>> pairs{{"a", "1"},  {"cluster", "c"}, {"ttl", "2"}, {"b", "x y"},
                                                           {"itv", ""}, {"TTL", "3"},     {"ttl", "4"}};
    strip_schema_query_keys(pairs);
    std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "x y"}, {"TTL", "3"}};
    EXPECT_EQ(pairs, want);
    EXPECT_EQ(format_query_pairs(pairs), (std::vector<std::string>{"a=1", "b=x y", "TTL=3"}));
}

}  // namespace
}  // namespace tarnwick::clickhouse
