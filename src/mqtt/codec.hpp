// MQTT 3.1.1 packets: the byte forms of what this service sends and reads, without any I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::mqtt_codec {

enum class PacketType : std::uint8_t {
    connect = 1,
    connack = 2,
    publish = 3,
    puback = 4,
    pubrec = 5,
    pubrel = 6,
    pubcomp = 7,
    subscribe = 8,
    suback = 9,
    unsubscribe = 10,
    unsuback = 11,
    pingreq = 12,
    pingresp = 13,
    disconnect = 14,
};

// The largest value the variable-length "remaining length" field can carry (four bytes).
inline constexpr std::uint32_t MAX_REMAINING_LENGTH = 268'435'455;

// Appends the variable-length encoding of `length` (1 to 4 bytes). `length` must not exceed
// MAX_REMAINING_LENGTH.
void put_remaining_length(std::string& out, std::uint32_t length);

struct FixedHeader {
    std::uint8_t first_byte = 0;  // packet type in the high nibble, flags in the low one
    std::uint32_t remaining = 0;  // bytes after the fixed header
    std::size_t header_size = 0;  // 2 to 5
    PacketType type() const { return static_cast<PacketType>(first_byte >> 4); }
    std::size_t packet_size() const { return header_size + remaining; }
};

// Reads the fixed header at the start of `bytes`: nothing when more bytes are needed, an error
// when the remaining length runs past four bytes.
Result<std::optional<FixedHeader>> parse_fixed_header(std::string_view bytes);

struct ConnectFields {
    std::string_view client_id;
    std::optional<std::string_view> username;  // a password is sent only with a user name
    std::optional<std::string_view> password;
    std::uint16_t keep_alive_seconds = 0;
    bool clean_session = false;
};

// Each encoder fails only when a text does not fit its 16-bit length or the packet does not
// fit the remaining-length field.
Result<std::string> encode_connect(const ConnectFields& fields);
Result<std::string> encode_subscribe(std::uint16_t packet_id, const std::vector<std::string>& topic_filters);
Result<std::string> encode_publish(std::string_view topic, std::string_view payload);  // QoS 0, no retain
std::string encode_pingreq();

// Checks a topic name for publishing: not empty, no wildcard, no U+0000, no control character
// (U+0001-U+001F, U+007F-U+009F), valid UTF-8, at most 65535 bytes. A broker closes the
// connection on any of these, so they are refused before.
Result<void> check_topic_name(std::string_view topic);
// The same for a subscription filter, where wildcards are allowed as whole levels only: '+' alone
// in its level, '#' alone in the last level.
Result<void> check_topic_filter(std::string_view filter);

struct ConnAck {
    bool session_present = false;
    std::uint8_t return_code = 0;
};
struct Publish {
    std::string_view topic;  // views into the packet body
    std::string_view payload;
    std::uint8_t qos = 0;
};
struct SubAck {
    std::uint16_t packet_id = 0;
    std::vector<std::uint8_t> return_codes;  // granted QoS, or 0x80 for a refusal
};
struct PingResp {};
// A packet the client has no use for (acknowledgements of higher QoS flows, UNSUBACK).
struct OtherPacket {
    PacketType type{};
};

using Packet = std::variant<ConnAck, Publish, SubAck, PingResp, OtherPacket>;

// Decodes one whole packet coming from a broker. Packets that only a client sends, reserved
// types, bad flags and bodies that do not hold together are errors.
Result<Packet> decode_from_broker(const FixedHeader& header, std::string_view body);

// The name of a CONNACK return code (1 to 5 of MQTT 3.1.1, else "unknown return code N").
std::string connack_code_name(std::uint8_t code);

}  // namespace tarnwick::mqtt_codec
