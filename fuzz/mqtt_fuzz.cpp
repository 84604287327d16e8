// libFuzzer target of the MQTT packet decoder: any bytes are split into packets the way the client
// reads its socket (fixed header, then the body) and each packet is decoded as coming from a broker.
// A PUBLISH read at QoS 0 whose topic this client could send is encoded again and must decode to the
// same topic and payload; a topic the checks accept as a name is also accepted as a filter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "mqtt/codec.hpp"
#include "property.hpp"

namespace {

using namespace tarnwick::mqtt_codec;
using tarnwick::fuzz::require;

void publish_again(const Publish& p) {
    if (p.qos != 0 || !check_topic_name(p.topic)) return;
    require(check_topic_filter(p.topic).ok(), "a valid topic name is a valid filter");
    auto packet = encode_publish(p.topic, p.payload);
    require(packet.ok(), "a checked topic encodes");
    auto header = parse_fixed_header(*packet);
    require(header.ok() && header->has_value() && (*header)->packet_size() == packet->size(),
            "an encoded PUBLISH has its own length");
    auto decoded = decode_from_broker(**header, std::string_view(*packet).substr((*header)->header_size));
    require(decoded.ok(), "an encoded PUBLISH decodes");
    const auto* again = std::get_if<Publish>(&*decoded);
    require(again && again->topic == p.topic && again->payload == p.payload && again->qos == 0,
            "an encoded PUBLISH decodes to its topic and payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    while (!stream.empty()) {
        auto header = parse_fixed_header(stream);
        if (!header || !*header) break;  // malformed, or waiting for bytes that never come
        const FixedHeader& h = **header;
        require(h.header_size >= 2 && h.header_size <= 5 && h.remaining <= MAX_REMAINING_LENGTH,
                "a fixed header is 2 to 5 bytes and its length fits the field");
        if (stream.size() < h.packet_size()) break;
        auto packet = decode_from_broker(h, stream.substr(h.header_size, h.remaining));
        if (packet) {
            if (const auto* p = std::get_if<Publish>(&*packet)) publish_again(*p);
            if (const auto* ack = std::get_if<ConnAck>(&*packet)) (void)connack_code_name(ack->return_code);
        }
        stream.remove_prefix(h.packet_size());
    }
    return 0;
}
