// Builds the JT/T 808 text-delivery frame byte by byte.
#include "jt808/text_frame.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "jt808/gbk.hpp"

namespace tarnwick::jt808 {
namespace {

// Inside a frame every 0x7E byte goes out as 7D 02 and every 0x7D as 7D 01, so a bare 0x7E only
// ever marks the two frame ends.
constexpr std::uint8_t FLAG = 0x7E;
constexpr std::uint8_t ESCAPE = 0x7D;
// First byte of the body, written just before the GBK text and counted in body_length.
constexpr std::uint8_t TEXT_FLAG_EMERGENCY = 0x01;
// The terminal number is the decimal device id read as a hexadecimal 64-bit value: 16 digits fit.
constexpr std::uint64_t DEVICE_ID_LIMIT = 10'000'000'000'000'000ULL;

// Packs the last 12 decimal digits of the id as BCD, two digits per byte, most significant byte
// first; 12345 gives 00 00 00 01 23 45.
std::array<std::uint8_t, 6> terminal_number(std::uint64_t device_id) {
    std::array<std::uint8_t, 6> out{};
    // Ids from 13 to 16 digits pass the limit check, but only their last 12 digits reach the
    // frame.
    std::uint64_t rest = device_id % 1'000'000'000'000ULL;
    // Counts i from 5 down to 0 without unsigned wrap-around, so the lowest digits land in the
    // last byte.
    for (std::size_t i = out.size(); i-- > 0;) {
        const auto low = static_cast<std::uint8_t>(rest % 10);
        rest /= 10;
        const auto high = static_cast<std::uint8_t>(rest % 10);
        rest /= 10;
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> build_jt808_text_frame(std::uint64_t device_id, std::uint16_t serial,
                                                         std::string_view text) {
    if (device_id >= DEVICE_ID_LIMIT)
        return Error(fmt::format("integer overflow: device id {} has no terminal phone number", device_id));
    // The cut to MAX_TEXT_BYTES (1022) keeps body_length at 1023 or less, so it fits the 10-bit
    // length field and leaves the property word's other bits zero.
    const std::string gbk = encode_gbk(text, MAX_TEXT_BYTES);
    const std::size_t body_length = gbk.size() + 1;

    std::vector<std::uint8_t> plain;
    // 13 is message id (2), properties (2), terminal number (6), serial (2) and the flag byte; the
    // last 1 is the check code.
    plain.reserve(13 + gbk.size() + 1);
    // Message id 0x8300, high byte first.
    plain.push_back(0x83);
    plain.push_back(0x00);
    plain.push_back(static_cast<std::uint8_t>(body_length >> 8));
    plain.push_back(static_cast<std::uint8_t>(body_length & 0xff));
    for (auto b : terminal_number(device_id)) plain.push_back(b);
    plain.push_back(static_cast<std::uint8_t>(serial >> 8));
    plain.push_back(static_cast<std::uint8_t>(serial & 0xff));
    plain.push_back(TEXT_FLAG_EMERGENCY);
    for (char c : gbk) plain.push_back(static_cast<std::uint8_t>(c));
    // The check code is the XOR of every byte from the message id to the end of the text. It is
    // taken before escaping, and is escaped itself if it equals 0x7E or 0x7D.
    std::uint8_t check = 0;
    for (auto b : plain) check ^= b;
    plain.push_back(check);

    std::vector<std::uint8_t> frame;
    // Room for roughly one escaped byte in eight; push_back grows the vector if more bytes need
    // escaping.
    frame.reserve(plain.size() + 2 + plain.size() / 8);
    frame.push_back(FLAG);
    for (auto b : plain) {
        if (b == FLAG) {
            frame.push_back(ESCAPE);
            frame.push_back(0x02);
        } else if (b == ESCAPE) {
            frame.push_back(ESCAPE);
            frame.push_back(0x01);
        } else {
            frame.push_back(b);
        }
    }
    frame.push_back(FLAG);
    return frame;
}

}  // namespace tarnwick::jt808
