// URL reading, writing and editing, checked against expected values taken from a reference
// URL reader (tests/url/url_cases.hpp).
#include "url/url.hpp"

#include <gtest/gtest.h>

#include "url_cases.hpp"

namespace tarnwick::url {
namespace {

std::optional<std::string> opt(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(Url, ParsesLikeTheReference) {
    for (const auto& c : test::PARSE_CASES) {
        SCOPED_TRACE(std::string(c.input));
        auto url = Url::parse(c.input);
        ASSERT_EQ(url.ok(), c.ok) << (url.ok() ? url->href() : url.error().message);
        if (!c.ok) continue;
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), opt(c.host));
        EXPECT_EQ(url->port(),
                  c.port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*c.port)) : std::nullopt);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), opt(c.query));
        EXPECT_EQ(url->fragment(), opt(c.fragment));
        // What is written out reads back to the same URL.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again->href(), c.href);
    }
}

TEST(Url, EditsLikeTheReference) {
    for (const auto& c : test::EDIT_CASES) {
        SCOPED_TRACE(std::string(c.input) + " <- \"" + std::string(c.value) + "\"");
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << url.error().message;
        Result<void> done;
        switch (c.edit) {
            case test::Edit::username: done = url->set_username(c.value); break;
            case test::Edit::password: done = url->set_password(c.value); break;
            case test::Edit::path: url->set_path(c.value); break;
            case test::Edit::query: url->set_query(c.value); break;
            case test::Edit::clear_query: url->set_query(std::nullopt); break;
        }
        EXPECT_EQ(done.ok(), c.ok);
        if (c.edit == test::Edit::username || c.edit == test::Edit::password) {
            EXPECT_EQ(url->cannot_have_credentials(), !c.ok);
        }
        EXPECT_EQ(url->href(), c.href);
    }
}

// Cases outside the reference table: dot segments in non-special paths, where the reference
// reader leaves an empty path that would read back as a different (opaque) URL, and input
// bytes that are not UTF-8, which are percent-encoded rather than dropped.
TEST(Url, HandWrittenCases) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    const Case cases[] = {
        {"foo:/..", "foo:/"},          {"foo:/a/..", "foo:/"},
        {"foo:/.", "foo:/"},           {"http://h/\xff?\xfe#\xfd", "http://h/%FF?%FE#%FD"},
        {"foo:\xc3", "foo:%C3"},       {"mqtt://u\xff:p\xfe@h/?t=\xe4\xbd", "mqtt://u%FF:p%FE@h/?t=%E4%BD"},
        {"foo://\xff/", "foo://%FF/"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().message;
        EXPECT_EQ(url->href(), c.want) << c.input;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->href(), c.want);
    }
    auto bad_host = Url::parse("http://\xff/");
    ASSERT_FALSE(bad_host.ok());
    EXPECT_EQ(bad_host.error().message, "invalid international domain name");
}

TEST(Url, FailureReasons) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    const Case cases[] = {
        {"127.0.0.1:8123", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"  /just/a/path", "relative URL without a base"},
        {"http://h:70000/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"mqtt://h:-1", "invalid port number"},
        {"http://", "empty host"},
        {"http://u@/", "empty host"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"mqtt://[zz]/", "invalid IPv6 address"},
        {"http://xn--a/", "invalid international domain name"},
        {"http://%FF/", "invalid international domain name"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://h%2F/", "invalid domain character"},
        {"foo://a b/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url.ok()) << c.input << " -> " << url->href();
        EXPECT_EQ(url.error().message, c.want) << c.input;
    }
}

TEST(Url, PortOrKnownDefault) {
    struct Case {
        std::string_view input;
        std::optional<std::uint16_t> want;
    };
    const Case cases[] = {
        {"http://h", 80},           {"https://h:8443", 8443}, {"ws://h", 80},
        {"wss://h", 443},           {"ftp://h", 21},          {"file:///x", std::nullopt},
        {"mqtt://h", std::nullopt}, {"mqtt://h:1883", 1883},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << c.input;
        EXPECT_EQ(url->port_or_known_default(), c.want) << c.input;
    }
}

TEST(Url, QueryPairsAreFormDecoded) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view input;
        Pairs want;
    };
    const Case cases[] = {
        {"mqtt://h/?topic=%zz", {{"topic", "%zz"}}},
        {"tcp://h:1883?client_id=&topic=a%2Fb&topic=c", {{"client_id", ""}, {"topic", "a/b"}, {"topic", "c"}}},
        {"http://h/?x=a b&c'+d", {{"x", "a b"}, {"c' d", ""}}},
        {"redis://127.0.0.1", {}},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.ok()) << c.input;
        EXPECT_EQ(url->query_pairs(), c.want) << c.input;
    }
}

// The edits that turn a configured back-end URI into a client address: credentials out, the
// path replaced, decoded query pairs written back unencoded.
TEST(Url, CredentialsPathAndQueryMovedOut) {
    auto url = Url::parse("http://default:s%40cret@127.0.0.1:8123//tarnvale?cluster=c1&x=a+b&y=%27");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->username(), "default");
    EXPECT_EQ(url->password(), "s%40cret");
    EXPECT_EQ(percent_decode(url->password()), "s@cret");
    EXPECT_EQ(url->path(), "//tarnvale");
    ASSERT_TRUE(url->set_username("").ok());
    ASSERT_TRUE(url->set_password("").ok());
    url->set_path("");
    auto pairs = url->query_pairs();
    ASSERT_EQ(pairs.size(), 3u);
    url->set_query("x=" + pairs[1].second + "&y=" + pairs[2].second);
    EXPECT_EQ(url->href(), "http://127.0.0.1:8123/?x=a%20b&y=%27");
    url->set_query(std::nullopt);
    EXPECT_EQ(url->href(), "http://127.0.0.1:8123/");
}

}  // namespace
}  // namespace tarnwick::url
