#include "mqtt/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::mqtt_codec {
namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

TEST(MqttCodec, RemainingLengthBoundaries) {
    struct Case {
        std::uint32_t length;
        std::string encoded;
    };
    const Case cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7f})},
        {128, bytes({0x80, 0x01})},
        {16383, bytes({0xff, 0x7f})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {2097151, bytes({0xff, 0xff, 0x7f})},
        {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
        {MAX_REMAINING_LENGTH, bytes({0xff, 0xff, 0xff, 0x7f})},
    };
    for (const auto& c : cases) {
        std::string out;
        put_remaining_length(out, c.length);
        EXPECT_EQ(out, c.encoded) << c.length;
        auto header = parse_fixed_header(bytes({0x30}) + c.encoded);
        ASSERT_TRUE(header.ok());
        ASSERT_TRUE(header->has_value()) << c.length;
        EXPECT_EQ((*header)->remaining, c.length);
        EXPECT_EQ((*header)->header_size, 1 + c.encoded.size());
    }
}

TEST(MqttCodec, FixedHeaderNeedsMoreOrFails) {
    EXPECT_FALSE(parse_fixed_header(bytes({0x30}))->has_value());
    EXPECT_FALSE(parse_fixed_header(bytes({0x30, 0x80, 0x80}))->has_value());
    auto bad = parse_fixed_header(bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("remaining length"), std::string::npos);
}

TEST(MqttCodec, ConnectPacket) {
    struct Case {
        const char* name;
        ConnectFields fields;
        std::string want;
    };
    const std::string head = bytes({0x00, 0x04}) + "MQTT" + bytes({0x04});
    const Case cases[] = {
        {"no credentials, session kept",
         {"id", std::nullopt, std::nullopt, 5, false},
         bytes({0x10, 14}) + head + bytes({0x00, 0x00, 0x05, 0x00, 0x02}) + "id"},
        {"user and password",
         {"id", "u", "pw", 5, false},
         bytes({0x10, 21}) + head + bytes({0xc0, 0x00, 0x05, 0x00, 0x02}) + "id" + bytes({0x00, 0x01}) + "u" +
             bytes({0x00, 0x02}) + "pw"},
        {"user with empty password",
         {"id", "u", "", 5, false},
         bytes({0x10, 19}) + head + bytes({0xc0, 0x00, 0x05, 0x00, 0x02}) + "id" + bytes({0x00, 0x01}) + "u" +
             bytes({0x00, 0x00})},
        {"password without user is not sent",
         {"", std::nullopt, "pw", 60, true},
         bytes({0x10, 12}) + head + bytes({0x02, 0x00, 0x3c, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        auto packet = encode_connect(c.fields);
        ASSERT_TRUE(packet.ok()) << c.name;
        EXPECT_EQ(*packet, c.want) << c.name;
    }
    std::string long_id(70000, 'x');
    EXPECT_FALSE(encode_connect({long_id, std::nullopt, std::nullopt, 5, false}).ok());
}

TEST(MqttCodec, OutgoingPackets) {
    auto sub = encode_subscribe(7, {"a/b", "/tarnvale/redirect"});
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(*sub, bytes({0x82, 29, 0x00, 0x07, 0x00, 0x03}) + "a/b" + bytes({0x00, 0x00, 0x12}) +
                        "/tarnvale/redirect" + bytes({0x00}));
    auto pub = encode_publish("t", "hello");
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(*pub, bytes({0x30, 8, 0x00, 0x01}) + "t" + "hello");
    EXPECT_EQ(encode_pingreq(), bytes({0xc0, 0x00}));

    // Our own publishes are not held to the incoming limit.
    std::string big(20000, 'x');
    auto large = encode_publish("t", big);
    ASSERT_TRUE(large.ok());
    EXPECT_EQ(large->size(), 1 + 3 + 2 + 1 + big.size());
    auto header = parse_fixed_header(*large);
    EXPECT_EQ((*header)->packet_size(), large->size());
}

TEST(MqttCodec, TopicChecks) {
    struct Case {
        std::string topic;
        bool name_ok;
        bool filter_ok;
    };
    const Case cases[] = {
        {"alarm/out", true, true},
        {"/tarnvale/redirect", true, true},
        {"", false, false},
        {"a/+/b", false, true},
        {"a/#", false, true},
        {std::string("a\0b", 3), false, false},
        {"\xff\xfe", false, false},
        {std::string(65536, 'a'), false, false},
        {std::string(65535, 'a'), true, true},
        // Wildcards: '#' only as the whole last level, '+' only as a whole level.
        {"#", false, true},
        {"+", false, true},
        {"+/+", false, true},
        {"/#", false, true},
        {"a/+/#", false, true},
        {"+/a/#", false, true},
        {"in/#/x", false, false},
        {"in#", false, false},
        {"#/", false, false},
        {"##", false, false},
        {"a+/b", false, false},
        {"a/+b", false, false},
        {"a/b+", false, false},
        {"++", false, false},
        // Control characters, which brokers refuse: U+0001-U+001F, U+007F-U+009F.
        {"a\x01"
         "b",
         false, false},
        {"alarm/\n/x", false, false},
        {"a\x1f", false, false},
        {"a\x7f", false, false},
        {"a\u0080", false, false},
        {"a\u009f", false, false},
        {"a\u00a0", true, true},
        {"\u00e9t\u00e9/\u2713", true, true},
        {"a b/~", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_topic_name(c.topic).ok(), c.name_ok) << c.topic.substr(0, 20);
        EXPECT_EQ(check_topic_filter(c.topic).ok(), c.filter_ok) << c.topic.substr(0, 20);
        EXPECT_EQ(encode_publish(c.topic, "x").ok(), c.name_ok);
        EXPECT_EQ(encode_subscribe(1, {c.topic}).ok(), c.filter_ok) << c.topic.substr(0, 20);
    }
}

TEST(MqttCodec, DecodeFromBroker) {
    struct Case {
        const char* name;
        std::string packet;
        bool ok;
    };
    const Case cases[] = {
        {"connack accepted, session", bytes({0x20, 2, 0x01, 0x00}), true},
        {"connack refused", bytes({0x20, 2, 0x00, 0x05}), true},
        {"connack reserved flag", bytes({0x20, 2, 0x02, 0x00}), false},
        {"connack short", bytes({0x20, 1, 0x00}), false},
        {"publish qos0", bytes({0x30, 5, 0x00, 0x01}) + "tab", true},
        {"publish qos1 skips id", bytes({0x32, 7, 0x00, 0x01}) + "t" + bytes({0x00, 0x09}) + "ab", true},
        {"publish qos3", bytes({0x36, 3, 0x00, 0x01}) + "t", false},
        {"publish short topic", bytes({0x30, 3, 0x00, 0x05}) + "t", false},
        {"suback", bytes({0x90, 3, 0x00, 0x07, 0x00}), true},
        {"suback without codes", bytes({0x90, 2, 0x00, 0x07}), false},
        {"pingresp", bytes({0xd0, 0}), true},
        {"unsuback", bytes({0xb0, 2, 0x00, 0x01}), true},
        {"connect from broker", bytes({0x10, 0}), false},
        {"reserved type 0", bytes({0x00, 0}), false},
        {"reserved type 15", bytes({0xf0, 0}), false},
    };
    for (const auto& c : cases) {
        auto header = parse_fixed_header(c.packet);
        ASSERT_TRUE(header.ok() && header->has_value()) << c.name;
        const auto& h = **header;
        ASSERT_EQ(h.packet_size(), c.packet.size()) << c.name;
        auto decoded = decode_from_broker(h, std::string_view(c.packet).substr(h.header_size));
        EXPECT_EQ(decoded.ok(), c.ok) << c.name;
    }

    std::string pub = bytes({0x32, 7, 0x00, 0x01}) + "t" + bytes({0x00, 0x09}) + "ab";
    auto h = **parse_fixed_header(pub);
    auto decoded = decode_from_broker(h, std::string_view(pub).substr(2));
    auto* p = std::get_if<Publish>(&*decoded);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->topic, "t");
    EXPECT_EQ(p->payload, "ab");

    std::string ack = bytes({0x20, 2, 0x01, 0x04});
    auto a = std::get<ConnAck>(*decode_from_broker(**parse_fixed_header(ack), std::string_view(ack).substr(2)));
    EXPECT_TRUE(a.session_present);
    EXPECT_EQ(a.return_code, 4);
}

TEST(MqttCodec, ConnackCodeNames) {
    EXPECT_EQ(connack_code_name(1), "unacceptable protocol version");
    EXPECT_EQ(connack_code_name(2), "identifier rejected");
    EXPECT_EQ(connack_code_name(3), "server unavailable");
    EXPECT_EQ(connack_code_name(4), "bad user name or password");
    EXPECT_EQ(connack_code_name(5), "not authorized");
    EXPECT_EQ(connack_code_name(9), "unknown return code 9");
}

}  // namespace
}  // namespace tarnwick::mqtt_codec
