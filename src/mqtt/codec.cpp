// MQTT 3.1.1 packet encoding and decoding.
#include "mqtt/codec.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tarnwick::mqtt_codec {
namespace {

// Writes the value high byte first, so 0x1234 becomes 0x12 and then 0x34.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

// Checks the limit before writing anything, so `out` is left untouched when the text is too long.
// Otherwise it writes a two-byte length and then the raw bytes.
Result<void> put_text(std::string& out, std::string_view text, std::string_view what) {
    if (text.size() > 0xffff) return Error(fmt::format("{} is longer than 65535 bytes", what));
    put_u16(out, static_cast<std::uint16_t>(text.size()));
    out.append(text);
    return {};
}

// The extra 5 bytes reserved cover the first byte plus at most four bytes of remaining length.
Result<std::string> frame(std::uint8_t first_byte, const std::string& body) {
    if (body.size() > MAX_REMAINING_LENGTH)
        return Error(fmt::format("packet of {} bytes is larger than MQTT allows", body.size()));
    std::string out;
    out.reserve(body.size() + 5);
    out.push_back(static_cast<char>(first_byte));
    put_remaining_length(out, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

// Reads big-endian fields and length-prefixed texts from a packet body.
class BodyReader {
public:
    // Each read either consumes its field or returns nullopt. Every caller treats nullopt as a
    // malformed packet.
    explicit BodyReader(std::string_view body) : rest_(body) {}

    std::optional<std::uint8_t> u8() {
        if (rest_.empty()) return std::nullopt;
        auto v = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return v;
    }
    std::optional<std::uint16_t> u16() {
        if (rest_.size() < 2) return std::nullopt;
        auto v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest_[0]) << 8) |
                                            static_cast<std::uint8_t>(rest_[1]));
        rest_.remove_prefix(2);
        return v;
    }
    // If the length is present but the text is shorter than it claims, the two length bytes have
    // already been consumed when nullopt is returned.
    std::optional<std::string_view> text() {
        auto len = u16();
        if (!len || rest_.size() < *len) return std::nullopt;
        auto v = rest_.substr(0, *len);
        rest_.remove_prefix(*len);
        return v;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

Error malformed(std::string_view what) { return Error(fmt::format("malformed {} packet from the broker", what)); }

}  // namespace

// Writes the MQTT variable-length integer with seven bits per byte, lowest group first, and the
// top bit set on every byte but the last. For example, 321 is 2 * 128 + 65, so it is written as
// 0xC1 (65 with the top bit) and then 0x02. A length of 0 still writes a single 0x00 byte.
void put_remaining_length(std::string& out, std::uint32_t length) {
    do {
        auto digit = static_cast<std::uint8_t>(length % 128);
        length /= 128;
        if (length > 0) digit |= 0x80;
        out.push_back(static_cast<char>(digit));
    } while (length > 0);
}

// An empty optional means more bytes are needed, not that the packet is bad. Only a length that
// would need a fifth byte is an error. For example, the bytes 0x30 0xC1 0x02 give 65 + 2 * 128 =
// 321, with a header of three bytes.
Result<std::optional<FixedHeader>> parse_fixed_header(std::string_view bytes) {
    if (bytes.size() < 2) return std::optional<FixedHeader>{};
    std::uint32_t value = 0;
    std::uint32_t multiplier = 1;
    for (std::size_t i = 1; i <= 4; ++i) {
        // The length is cut off at the end of the buffer, so the caller reads more and tries
        // again.
        if (i >= bytes.size()) return std::optional<FixedHeader>{};
        auto digit = static_cast<std::uint8_t>(bytes[i]);
        value += static_cast<std::uint32_t>(digit & 0x7f) * multiplier;
        if ((digit & 0x80) == 0) {
            return std::optional<FixedHeader>{FixedHeader{static_cast<std::uint8_t>(bytes[0]), value, i + 1}};
        }
        multiplier *= 128;
    }
    return Error("malformed remaining length (more than four bytes)");
}

namespace {

// U+0001-U+001F and U+007F-U+009F; the text is valid UTF-8, so U+0080-U+009F is C2 80-C2 9F.
bool holds_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

// '#' only as the whole last level, '+' only as a whole level.
bool wildcards_well_placed(std::string_view filter) {
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const char c = filter[i];
        if (c != '+' && c != '#') continue;
        // For example, "a/+/b" and "a/#" pass, while "a+/b" fails (not a whole level) and "#/a"
        // fails ('#' not last).
        const bool level_start = i == 0 || filter[i - 1] == '/';
        const bool level_end = i + 1 == filter.size() || filter[i + 1] == '/';
        if (!level_start || !level_end) return false;
        if (c == '#' && i + 1 != filter.size()) return false;
    }
    return true;
}

}  // namespace

Result<void> check_topic_filter(std::string_view filter) {
    if (filter.empty()) return Error("empty topic");
    if (filter.size() > 0xffff) return Error("topic is longer than 65535 bytes");
    if (filter.find('\0') != std::string_view::npos) return Error("topic holds a NUL character");
    // This must come before the control-character check, because that scan relies on the text
    // being valid UTF-8.
    if (!valid_utf8(filter)) return Error("topic is not valid UTF-8");
    if (holds_control_character(filter)) return Error("topic holds a control character");
    if (!wildcards_well_placed(filter))
        return Error("topic filter holds a wildcard that is not a whole level ('#' last only)");
    return {};
}

Result<void> check_topic_name(std::string_view topic) {
    if (auto r = check_topic_filter(topic); !r) return r;
    // A topic name used for publishing may not contain any wildcard, even a well-placed one.
    if (topic.find_first_of("+#") != std::string_view::npos) return Error("topic holds a wildcard (+ or #)");
    return {};
}

Result<std::string> encode_connect(const ConnectFields& fields) {
    std::string body;
    body.reserve(16 + fields.client_id.size());
    (void)put_text(body, "MQTT", "protocol name");
    body.push_back(4);  // protocol level 3.1.1
    std::uint8_t flags = 0;
    bool with_user = fields.username.has_value();
    // A password given without a user name is left out of the packet entirely.
    bool with_password = with_user && fields.password.has_value();
    if (with_user) flags |= 0x80;
    if (with_password) flags |= 0x40;
    if (fields.clean_session) flags |= 0x02;
    body.push_back(static_cast<char>(flags));
    put_u16(body, fields.keep_alive_seconds);
    // An empty client id is written as a zero length and is not refused here.
    if (auto r = put_text(body, fields.client_id, "client id"); !r) return r.error();
    if (with_user)
        if (auto r = put_text(body, *fields.username, "user name"); !r) return r.error();
    if (with_password)
        if (auto r = put_text(body, *fields.password, "password"); !r) return r.error();
    return frame(0x10, body);
}

// Every filter shares the one packet id. The first filter that fails the check refuses the whole
// packet, and nothing is returned for the others.
Result<std::string> encode_subscribe(std::uint16_t packet_id, const std::vector<std::string>& topic_filters) {
    if (topic_filters.empty()) return Error("a subscription needs at least one topic");
    std::string body;
    put_u16(body, packet_id);
    for (const auto& filter : topic_filters) {
        if (auto r = check_topic_filter(filter); !r) return r.error();
        (void)put_text(body, filter, "topic");
        body.push_back(0);  // requested QoS 0
    }
    // The low flag bits of this first byte are the ones MQTT 3.1.1 requires for SUBSCRIBE.
    return frame(0x82, body);
}

// Builds the packet in one string instead of calling frame, so the payload is copied only once.
// The body is two length bytes plus the topic plus the payload. For example, topic "a/b" with a
// 10-byte payload gives 15.
Result<std::string> encode_publish(std::string_view topic, std::string_view payload) {
    if (auto r = check_topic_name(topic); !r) return r.error();
    std::size_t body_size = 2 + topic.size() + payload.size();
    if (body_size > MAX_REMAINING_LENGTH)
        return Error(fmt::format("publish of {} bytes is larger than MQTT allows", body_size));
    std::string out;
    out.reserve(body_size + 5);
    // All flag bits are zero here: QoS 0, no retain, no duplicate.
    out.push_back(static_cast<char>(0x30));
    put_remaining_length(out, static_cast<std::uint32_t>(body_size));
    (void)put_text(out, topic, "topic");
    out.append(payload);
    return out;
}

std::string encode_pingreq() { return std::string("\xc0\x00", 2); }

// The topic and the remaining bytes come out of BodyReader as views into `body`, so body must
// still be alive while they are used.
Result<Packet> decode_from_broker(const FixedHeader& header, std::string_view body) {
    std::uint8_t flags = header.first_byte & 0x0f;
    BodyReader in(body);
    switch (header.type()) {
        case PacketType::connack: {
            auto ack_flags = in.u8();
            auto code = in.u8();
            // CONNACK must be exactly two bytes with a zero flag nibble. In the acknowledge flags,
            // only the session-present bit may be set.
            if (flags != 0 || !ack_flags || !code || !in.rest().empty() || (*ack_flags & 0xfe) != 0)
                return malformed("CONNACK");
            return Packet{ConnAck{(*ack_flags & 0x01) != 0, *code}};
        }
        case PacketType::publish: {
            std::uint8_t qos = (flags >> 1) & 0x03;
            if (qos == 3) return malformed("PUBLISH");
            auto topic = in.text();
            if (!topic) return malformed("PUBLISH");
            // Subscriptions are made at QoS 0, so the broker sends nothing higher; the packet id
            // of a higher one is skipped all the same.
            if (qos > 0 && !in.u16()) return malformed("PUBLISH");
            return Packet{Publish{*topic, in.rest(), qos}};
        }
        case PacketType::suback: {
            auto id = in.u16();
            // SUBACK needs an id and at least one return code. The codes are kept as raw bytes,
            // and on_suback treats 0x80 as a refusal.
            if (flags != 0 || !id || in.rest().empty()) return malformed("SUBACK");
            SubAck ack{*id, {}};
            for (char c : in.rest()) ack.return_codes.push_back(static_cast<std::uint8_t>(c));
            return Packet{std::move(ack)};
        }
        case PacketType::pingresp:
            // PINGRESP must have no body and no flag bits.
            if (flags != 0 || !body.empty()) return malformed("PINGRESP");
            return Packet{PingResp{}};
        case PacketType::puback:
        case PacketType::pubrec:
        case PacketType::pubrel:
        case PacketType::pubcomp:
        // These types are passed on by type only; their bodies are not checked.
        case PacketType::unsuback: return Packet{OtherPacket{header.type()}};
        // The type is the upper nibble of the first byte.
        default: return Error(fmt::format("unexpected packet type {} from the broker", header.first_byte >> 4));
    }
}

// Gives a readable name for each CONNACK return code 0 to 5. Any other code is shown as its
// number.
std::string connack_code_name(std::uint8_t code) {
    switch (code) {
        case 0: return "connection accepted";
        case 1: return "unacceptable protocol version";
        case 2: return "identifier rejected";
        case 3: return "server unavailable";
        case 4: return "bad user name or password";
        case 5: return "not authorized";
        default: return fmt::format("unknown return code {}", code);
    }
}

}  // namespace tarnwick::mqtt_codec
