// The device dispatch of an alarm: JT/T 808 text frames and ruvex sound commands for the alarm's
// devices, sent in one message through the positioning gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sound/gateway_dispatch.hpp"
#include "sound/mac_payload.hpp"
#include "sound/topic_payload.hpp"

namespace tarnwick {

struct DeviceMessages {
    std::vector<MacPayload> tcp;     // JT/T 808 text frames
    std::vector<TopicPayload> mqtt;  // ruvex sound commands on the gateway's down topic
};

// Takes one JT/T 808 serial for the alarm, then for each device (in order) looks up the rule's
// sound code and text-to-speech text and builds what they call for: a sound code 1-255 gives a
// sound command (devices up to 0xFFFFFF) and, for a code with an alarm-type name, a frame with
// that name; no sound code but a text gives a frame with the text. Sound code 0 or no entry for
// the rule sends nothing. A frame that cannot be built is left out.
boost::asio::awaitable<DeviceMessages> collect_device_messages(std::string alarm_id, std::vector<std::uint64_t> macs);

// Collects the messages and publishes them as one dispatch on the gateway's up topic, also when
// there is nothing to send.
boost::asio::awaitable<void> send_alarm_to_devices(std::string alarm_id, std::vector<std::uint64_t> macs);

// [{"cmd":65535,"data":"<the dispatch's JSON text in lower-case hex>","ver":"v2.0"}]
std::string gateway_envelope(const GatewayDispatch& dispatch);

// Hands the envelope to the MQTT client (QoS 0, not retained) for the up topic of CONFIG; does not
// wait for the broker, only (bounded) for room in a full queue.
boost::asio::awaitable<void> publish_gateway_dispatch(const GatewayDispatch& dispatch);

}  // namespace tarnwick
