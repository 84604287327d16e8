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
    for (unsigned char c : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ TABLE[((crc >> 8) ^ c) & 0xff]);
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

std::string companion_key(std::string_view key, std::string_view name) {
    std::string out(key);
    out += ':';
    // Braces in the name would make a tag of their own: they are written as %7B and %7D.
    for (char c : name) {
        if (c == '%') out += "%25";
        else if (c == '{') out += "%7B";
        else if (c == '}') out += "%7D";
        else out += c;
    }
    // A key's hash tag stays the tag of the longer name.
    if (hash_tag(key) != key) return out;
    // A key without braces can be the tag itself.
    if (key.find_first_of("{}") == std::string_view::npos) {
        out += '{';
        out += key;
        out += '}';
        return out;
    }
    // Braces that make no tag ("a}b", "a{b", "a{}b"): no tag added after them could hold the whole
    // key, and no letter added makes a tag, so both names are hashed whole; an ending chosen for
    // the slot does it.
    out += ':';
    out += slot_ending(out, key_slot(key));
    return out;
}

}  // namespace tarnwick::redis
