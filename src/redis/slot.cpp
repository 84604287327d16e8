// Key slot hashing shared by the cluster router and the retention bookkeeping.
#include "redis/slot.hpp"

#include <array>
#include <vector>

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

constexpr std::string_view ENDING_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t ENDING_SIZE = 4;
using Ending = std::array<char, ENDING_SIZE>;

// For each slot, the first ending (in the order of ENDING_CHARS) whose own CRC16 falls in it.
// The 36^4 endings cover all 16384 slots.
const std::vector<Ending>& endings_by_slot() {
    static const std::vector<Ending> table = [] {
        std::vector<Ending> t(SLOT_COUNT);
        std::vector<bool> seen(SLOT_COUNT);
        Ending e{};
        for (char a : ENDING_CHARS)
            for (char b : ENDING_CHARS)
                for (char c : ENDING_CHARS)
                    for (char d : ENDING_CHARS) {
                        e = {a, b, c, d};
                        auto slot = crc16(std::string_view(e.data(), e.size())) % SLOT_COUNT;
                        if (seen[slot]) continue;
                        seen[slot] = true;
                        t[slot] = e;
                    }
        return t;
    }();
    return table;
}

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

std::string slot_ending(std::string_view base, std::uint16_t slot) {
    // CRC16/XMODEM starts from 0 and is linear: crc(base + e) = crc(base + four NULs) ^ crc(e) for
    // every four-byte e. The slot is the low 14 bits, so the ending sought is the one whose own
    // slot is `slot` ^ the slot of base + four NULs, whatever base is.
    std::string padded(base);
    padded.append(ENDING_SIZE, '\0');
    const auto wanted = static_cast<std::uint16_t>((crc16(padded) ^ slot) % SLOT_COUNT);
    const Ending& e = endings_by_slot()[wanted];
    return std::string(e.data(), e.size());
}

}  // namespace tarnwick::redis
