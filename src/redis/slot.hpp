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

// A key named after `key` and `suffix` that lies in `key`'s slot, so that one script may touch
// both: `key` as a hash tag, or, for a key that has a tag already, `key` itself, then `suffix`.
std::string key_in_same_slot(std::string_view key, std::string_view suffix);

}  // namespace tarnwick::redis
