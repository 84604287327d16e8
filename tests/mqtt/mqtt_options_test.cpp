#include "mqtt/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

namespace tarnwick::mqtt {
namespace {

TEST(MqttOptionsFromUri, Table) {
    struct Case {
        const char* uri;
        std::string host;
        std::uint16_t port;
        std::optional<std::pair<std::string, std::string>> credentials;
        std::string topic;
        std::optional<std::string> client_id;  // nullopt: the generated default
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", "127.0.0.1", 1883, std::nullopt, "/tarnvale/redirect", std::nullopt},
        {"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, std::nullopt, "/tarnvale/redirect", std::nullopt},
        {"tcp://broker.local:1883", "broker.local", 1883, std::nullopt, "/tarnvale/redirect", std::nullopt},
        {"mqtt://user@127.0.0.1", "127.0.0.1", 1883, std::pair{"user", ""}, "/tarnvale/redirect", std::nullopt},
        {"mqtt://:secret@127.0.0.1", "127.0.0.1", 1883, std::nullopt, "/tarnvale/redirect", std::nullopt},
        {"mqtt://us%40er:p%3Ass%20w@127.0.0.1", "127.0.0.1", 1883, std::pair{"us@er", "p:ss w"}, "/tarnvale/redirect",
         std::nullopt},
        {"mqtt://127.0.0.1/?topic=a%2Fb&topic=c", "127.0.0.1", 1883, std::nullopt, "a/b", std::nullopt},
        {"mqtt://127.0.0.1?client_id=&client_id=x", "127.0.0.1", 1883, std::nullopt, "/tarnvale/redirect", ""},
        {"mqtt://127.0.0.1?client_id=svc+1&other=1&topic=in", "127.0.0.1", 1883, std::nullopt, "in", "svc 1"},
        {"mqtt://[::1]:2000", "[::1]", 2000, std::nullopt, "/tarnvale/redirect", std::nullopt},
    };
    const std::regex generated("tarnwick-collector-[0-9a-f]{24}");
    for (const auto& c : cases) {
        auto r = mqtt_options_from_uri(c.uri);
        ASSERT_TRUE(r.ok()) << c.uri << ": " << r.error().chain();
        const MqttOptions& o = r->options;
        EXPECT_EQ(o.host, c.host) << c.uri;
        EXPECT_EQ(o.port, c.port) << c.uri;
        EXPECT_EQ(r->topic, c.topic) << c.uri;
        ASSERT_EQ(o.credentials.has_value(), c.credentials.has_value()) << c.uri;
        if (c.credentials) {
            EXPECT_EQ(o.credentials->username, c.credentials->first) << c.uri;
            EXPECT_EQ(o.credentials->password, c.credentials->second) << c.uri;
        }
        if (c.client_id) EXPECT_EQ(o.client_id, *c.client_id) << c.uri;
        else EXPECT_TRUE(std::regex_match(o.client_id, generated)) << c.uri << ": " << o.client_id;
        EXPECT_EQ(o.keep_alive, std::chrono::seconds(5));
        EXPECT_FALSE(o.clean_session);
        EXPECT_EQ(o.max_incoming_packet, 10240u);
        EXPECT_EQ(o.request_capacity, 10u);
    }
}

TEST(MqttOptionsFromUri, Errors) {
    struct Case {
        const char* uri;
        const char* message;
    };
    const Case cases[] = {
        {"localhost:1883", "Invalid host"},  {"mqtt:", "Invalid host"},
        {"mqtt://", "Invalid host"},         {"127.0.0.1:1883", "relative URL without a base"},
        {"", "relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto r = mqtt_options_from_uri(c.uri);
        ASSERT_FALSE(r.ok()) << c.uri;
        EXPECT_EQ(r.error().message, c.message) << c.uri;
    }
}

TEST(MqttOptionsFromUri, DefaultClientIdDiffersEachTime) {
    auto a = mqtt_options_from_uri("mqtt://127.0.0.1");
    auto b = mqtt_options_from_uri("mqtt://127.0.0.1");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->options.client_id, b->options.client_id);
}

}  // namespace
}  // namespace tarnwick::mqtt
