// Builds and publishes the device dispatch of one alarm.
#include "sound/dispatch.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "alarm/tables.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "json/json.hpp"
#include "jt808/serial.hpp"
#include "jt808/text_frame.hpp"
#include "main/config.hpp"
#include "mqtt/publish.hpp"
#include "ruvex/frame.hpp"
#include "sound/alarm_type_names.hpp"

namespace tarnwick {
namespace {

constexpr const char* LOG = "tarnwick::sound";
// This is the largest address a 24-bit ruvex field holds; a device above it gets no sound command
// but can still get its text frame.
constexpr std::uint64_t MAX_RUVEX_ADDRESS = 0xFFFFFF;

// The gateway's command wrapper around a dispatch.
struct GatewayEnvelope {
    std::uint64_t cmd = 65535;
    std::string data;
    std::string ver = "v2.0";

    static constexpr std::string_view type_name = "GatewayEnvelope";
    // json::to_json writes the envelope through these fields.
    static constexpr auto fields() {
        using E = GatewayEnvelope;
        return std::tuple{json::required("cmd", &E::cmd), json::required("data", &E::data),
                          json::required("ver", &E::ver)};
    }
};

// A device the frame cannot address goes without its text, and the log says so: the dispatch still
// goes out for the others.
void add_text_frame(DeviceMessages& out, std::string_view alarm_id, std::uint64_t mac, std::uint16_t serial,
                    std::string_view text) {
    auto frame = jt808::build_jt808_text_frame(mac, serial, text);
    // A failed frame is logged with its error chain, and only this device's text is dropped.
    if (!frame) {
        LOG_ERROR(LOG, "No text frame for device {} of alarm {}: {}", mac, alarm_id, frame.error().chain());
        return;
    }
    out.tcp.push_back(MacPayload{mac, std::move(*frame)});
}

}  // namespace

boost::asio::awaitable<DeviceMessages> collect_device_messages(std::string alarm_id, std::vector<std::uint64_t> macs) {
    // One serial is taken per alarm and shared by every frame of this dispatch; it is taken even
    // when no device ends up with a frame.
    const std::uint16_t serial = jt808::take_jt808_serial();
    const std::string& down_topic = CONFIG().tarnvale_down_topic;
    DeviceMessages out;
    for (std::uint64_t mac : macs) {
        // The entry is copied out, so the read ends with the block before any frame is built; the
        // table is read again for each device.
        std::optional<AlarmSound> entry;
        {
            auto sounds = co_await ALARM_SOUNDS_BY_ID().read();
            if (auto it = sounds->find(alarm_id); it != sounds->end()) entry = it->second;
        }
        if (!entry) continue;
        if (entry->sound) {
            const std::uint8_t code = *entry->sound;
            // Code 0 skips the device completely, even when the rule has a text-to-speech text.
            if (code == 0) continue;
            if (mac <= MAX_RUVEX_ADDRESS)
                out.mqtt.push_back(
                    TopicPayload{down_topic, ruvex::build_ruvex_message(static_cast<std::uint32_t>(mac), code)});
            // Codes with no name (11 to 255) get only the sound command.
            if (auto name = alarm_type_name(code)) add_text_frame(out, alarm_id, mac, serial, *name);
        } else if (entry->tts) {
            add_text_frame(out, alarm_id, mac, serial, *entry->tts);
        }
    }
    co_return out;
}

boost::asio::awaitable<void> send_alarm_to_devices(std::string alarm_id, std::vector<std::uint64_t> macs) {
    DeviceMessages messages = co_await collect_device_messages(std::move(alarm_id), std::move(macs));
    // tcp and mqtt are always set, even to empty lists; udp stays unset.
    GatewayDispatch dispatch;
    dispatch.tcp = std::move(messages.tcp);
    dispatch.mqtt = std::move(messages.mqtt);
    co_await publish_gateway_dispatch(dispatch);
}

std::string gateway_envelope(const GatewayDispatch& dispatch) {
    // The envelope is written as a JSON array holding one element.
    std::vector<GatewayEnvelope> envelope(1);
    // The dispatch's JSON text is hex-encoded, so each of its bytes becomes two characters in
    // "data".
    envelope.front().data = hex_lower(json::to_json(dispatch));
    return json::to_json(envelope);
}

boost::asio::awaitable<void> publish_gateway_dispatch(const GatewayDispatch& dispatch) {
    co_await mqtt::mqtt_publish(CONFIG().tarnvale_up_topic, gateway_envelope(dispatch));
}

}  // namespace tarnwick
