// Cluster key slots: CRC16 (XMODEM) of the key, or of its {hash tag}, modulo 16384.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::redis {

inline constexpr std::uint16_t SLOT_COUNT = 16384;

std::uint16_t crc16(std::string_view bytes);

// The part of the key that is hashed: the text between the first '{' and the next '}' when
// that is not empty, otherwise the whole key.
std::string_view hash_tag(std::string_view key);

std::uint16_t key_slot(std::string_view key);

// Four letters or digits that, appended to `base`, give the whole name the slot `slot`. The name
// is hashed whole only when `base` holds no hash tag; the caller sees to that.
std::string slot_ending(std::string_view base, std::uint16_t slot);

}  // namespace tarnwick::redis
