// ruvex frames and the JSON wrapper of the sound command.
#include "ruvex/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace tarnwick::ruvex {
namespace {

TEST(RuvexFrame, BuildsTheFrame) {
    struct Case {
        std::uint8_t command;
        std::uint32_t address;
        std::vector<std::uint8_t> payload;
        std::string want_hex;
    };
    // The length field is the size of the whole frame. In the first case 10 bytes give 000a. The
    // last byte is the sum of all earlier bytes mod 256:
    // 0x7E+0x00+0x0A+0x05+0x12+0x34+0x56+0x0D+0x03 = 313, and 313 − 256 = 57 = 0x39. Command 5
    // writes three address bytes and command 3 writes two.
    const std::vector<Case> cases = {
        {5, 0x123456, {0x0D, 0x03}, "7e000a051234560d0339"},  // the sum counts the leading 0x7E
        {5, 1000, {0x0D, 0x03}, "7e000a050003e80d0388"},
        {5, 0xFF123456, {}, "7e00080512345627"},        // an empty payload; the low 24 address bits
        {3, 0x12345678, {}, "7e000703567856"},          // two address bytes, length + 7
        {5, 0xFF7E7E7E, {0x7E}, "7e0009057e7e7e7e84"},  // nothing is escaped
        {9, 0x7E7D, {0x7D, 0x7E, 0x00}, "7e000a097e7d7d7e0087"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_lower(build_ruvex_frame(c.command, c.address, c.payload)), c.want_hex) << int(c.command);
}

TEST(RuvexFrame, LengthKeepsItsLow16Bits) {
    // Command 1 gives 7 bytes of framing, as command 3 does, so the frame is 65531 + 7 = 65538
    // bytes. That count does not fit 16 bits and is written mod 65536 as 00 02.
    auto frame = build_ruvex_frame(1, 0, std::vector<std::uint8_t>(65536 - 7 + 2, 0));
    ASSERT_EQ(frame.size(), 65538u);
    EXPECT_EQ(frame[1], 0x00);
    EXPECT_EQ(frame[2], 0x02);
}

TEST(RuvexMessage, WrapsTheSoundCommand) {
    struct Case {
        std::uint32_t address;
        std::uint8_t sound;
        std::string want;
    };
    // The frame is a command 5 frame carrying payload 0x0D and the sound code, written as
    // lowercase hex in "bc". The other members stay the same for every address and code.
    const std::vector<Case> cases = {
        {0x123456, 3, R"({"bc":"7e000a051234560d0339","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})"},
        {1000, 3, R"({"bc":"7e000a050003e80d0388","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})"},
        {0xFFFFFF, 255, R"({"bc":"7e000a05ffffff0dff96","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_ruvex_message(c.address, c.sound), c.want) << c.address;
}

}  // namespace
}  // namespace tarnwick::ruvex
