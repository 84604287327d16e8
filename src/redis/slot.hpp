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

// A key of the service's own beside `key`: it begins with `key` and a colon (so it stays inside
// the prefix a login may be confined to) and shares `key`'s cluster slot, so that one script
// can touch both, whatever braces `key` holds:
//   key with a hash tag ("{site}:cache")         key:name           {site}:cache:expiry
//   key without braces ("tarnwick:cache")        key:name{key}      tarnwick:cache:expiry{tarnwick:cache}
//   other braces ("site}7:cache", "a{b:cache")   key:name:<4 chars> site}7:cache:expiry:<slot ending>
// Braces inside `name` are written %7B and %7D ('%' as %25), so they never make a tag.
std::string companion_key(std::string_view key, std::string_view name);

}  // namespace tarnwick::redis
