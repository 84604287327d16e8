// Frames of the ruvex command protocol of the positioning installation, and the sound command in
// the JSON form the gateway passes on to its devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::ruvex {

inline constexpr std::uint8_t CMD_SOUND = 5;
inline constexpr std::uint8_t SOUND_PAYLOAD_TAG = 0x0D;

// 0x7E, total length (16 bits), command, address (24 bits for the sound command, else 16 bits),
// payload, and the byte sum of everything before it, the leading 0x7E included. Nothing is escaped.
std::vector<std::uint8_t> build_ruvex_frame(std::uint8_t command, std::uint32_t address,
                                            std::vector<std::uint8_t> payload);

// {"bc":"<frame in lower-case hex>","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"} around the sound
// command for a device address that fits in 24 bits.
std::string build_ruvex_message(std::uint32_t address, std::uint8_t sound);

}  // namespace tarnwick::ruvex
