// Builds ruvex frames and the JSON wrapper of the sound command.
#include "ruvex/frame.hpp"

#include <utility>

#include "base/hex.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarnwick::ruvex {

std::vector<std::uint8_t> build_ruvex_frame(std::uint8_t command, std::uint32_t address,
                                            std::vector<std::uint8_t> payload) {
    const bool sound = command == CMD_SOUND;
    // The total counts the whole frame: start byte, two length bytes, command, address bytes
    // (three for sound, two otherwise), payload and checksum. A sound command with a two-byte
    // payload gives 2 + 8 = 10.
    const std::size_t total = payload.size() + (sound ? 8 : 7);
    std::vector<std::uint8_t> frame;
    frame.reserve(total);
    frame.push_back(0x7E);
    // The length is written big-endian, and only its low 16 bits are kept.
    frame.push_back(static_cast<std::uint8_t>((total >> 8) & 0xff));
    frame.push_back(static_cast<std::uint8_t>(total & 0xff));
    frame.push_back(command);
    // Only the sound command carries bits 16-23 of the address; other commands keep only the low
    // 16 bits.
    if (sound) frame.push_back(static_cast<std::uint8_t>((address >> 16) & 0xff));
    frame.push_back(static_cast<std::uint8_t>((address >> 8) & 0xff));
    frame.push_back(static_cast<std::uint8_t>(address & 0xff));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The checksum is the sum modulo 256 of every byte pushed so far, the 0x7E included.
    std::uint8_t sum = 0;
    for (auto b : frame) sum = static_cast<std::uint8_t>(sum + b);
    frame.push_back(sum);
    return frame;
}

std::string build_ruvex_message(std::uint32_t address, std::uint8_t sound) {
    // The payload is the tag followed by the sound code, so the frame is 10 bytes, or 20 hex
    // characters in "bc".
    const auto frame = build_ruvex_frame(CMD_SOUND, address, {SOUND_PAYLOAD_TAG, sound});
    std::vector<json::Member> members;
    members.push_back({"bc", json::Value::from_string(hex_lower(frame))});
    members.push_back({"cmd", json::Value::from_u64(100)});
    members.push_back({"fmt", json::Value::from_string("hex")});
    members.push_back({"src", json::Value::from_u64(0)});
    members.push_back({"ver", json::Value::from_string("v2.0")});
    std::string out;
    json::write_value(out, json::Value::from_object(std::move(members)));
    return out;
}

}  // namespace tarnwick::ruvex
