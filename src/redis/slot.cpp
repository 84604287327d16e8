// Key slot hashing shared by the cluster router and the retention bookkeeping.
#include "redis/slot.hpp"

#include <array>

namespace tarnwick::redis {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = static_cast<std::uint16_t>(crc & 0xffff);
    }
    return t;
}

constexpr auto TABLE = make_table();

}  // namespace

std::uint16_t crc16(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (unsigned char c : bytes)
        crc = static_cast<std::uint16_t>((crc << 8) ^ TABLE[((crc >> 8) ^ c) & 0xff]);
    return crc;
}

std::string_view hash_tag(std::string_view key) {
    auto open = key.find('{');
    if (open == std::string_view::npos) return key;
    auto close = key.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1) return key;
    return key.substr(open + 1, close - open - 1);
}

std::uint16_t key_slot(std::string_view key) { return crc16(hash_tag(key)) % SLOT_COUNT; }

std::string key_in_same_slot(std::string_view key, std::string_view suffix) {
    // A key with a stray '}' cannot be tagged as a whole; it then shares the slot only on a
    // single server.
    const bool tagged = hash_tag(key) != key || key.find('}') != std::string_view::npos;
    std::string out;
    out.reserve(key.size() + suffix.size() + 2);
    if (!tagged) out += '{';
    out += key;
    if (!tagged) out += '}';
    out += suffix;
    return out;
}

}  // namespace tarnwick::redis
