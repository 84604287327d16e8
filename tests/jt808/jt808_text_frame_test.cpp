// JT/T 808 text-delivery frames and the serial counter.
#include "jt808/text_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "jt808/serial.hpp"

namespace tarnwick::jt808 {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The frame's bytes between the flags with the escapes undone.
std::vector<std::uint8_t> unescape(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
        if (frame[i] == 0x7D) {
            out.push_back(frame[i + 1] == 0x02 ? 0x7E : 0x7D);
            ++i;
        } else {
            out.push_back(frame[i]);
        }
    }
    return out;
}

TEST(Jt808TextFrame, BuildsTheFrame) {
    struct Case {
        std::uint64_t device_id;
        std::uint16_t serial;
        std::string text;
        std::string want_hex;
    };
    const std::vector<Case> cases = {
        {20231, 5, "AB", "7e830000030000000202310005014142b67e"},
        // The serial's low byte 0x7E is escaped; the check code is over the plain byte.
        {20231, 0x017E, "A", "7e83000002000000020231017d0201418f7e"},
        {0, 0, "", "7e83000001000000000000000001837e"},
        // 15 digits: the last 12 remain.
        {123456789012345, 1, "", "7e830000014567890123450001014e7e"},
        {9999999999999999, 0xFFFF, "Z", "7e83000002999999999999ffff015ada7e"},
        // A check code of 0x7E is escaped before the end flag.
        {0, 0xBF, "A", "7e8300000200000000000000bf01417d027e"},
        {0, 0x7D00, "", "7e830000010000000000007d010001fe7e"},
        // A body length of 126 has the length byte 0x7E.
        {7, 2, std::string(125, 'x'),
         "7e8300007d020000000000070002"
         "01" +
             repeat("78", 125) + "817e"},
        {20231, 9, "超员报警",
         "7e830000090000000202310009"
         "01b3acd4b1b1a8beaf"
         "c17e"},
    };
    for (const auto& c : cases) {
        auto frame = build_jt808_text_frame(c.device_id, c.serial, c.text);
        ASSERT_TRUE(frame.ok()) << c.device_id;
        EXPECT_EQ(hex_lower(*frame), c.want_hex) << c.device_id << " " << c.serial;
    }
}

TEST(Jt808TextFrame, DeviceIdsOfSeventeenDigitsFail) {
    for (std::uint64_t id : {10000000000000000ULL, 18446744073709551615ULL}) {
        auto frame = build_jt808_text_frame(id, 1, "A");
        ASSERT_FALSE(frame.ok()) << id;
        EXPECT_NE(frame.error().message.find("integer overflow"), std::string::npos);
    }
}

// The body length has 10 bits: a longer text is cut at a character boundary and the flag bits
// above the length stay clear.
TEST(Jt808TextFrame, LongTextIsCutToTheLengthField) {
    std::string chinese;
    for (int i = 0; i < 600; ++i) chinese += "报";
    struct Case {
        std::string text;
        std::size_t want_body;
        std::string want_text_end;  // the last two text bytes
    };
    const std::vector<Case> cases = {
        {std::string(1022, 'a'), 1023, "6161"}, {std::string(1023, 'a'), 1023, "6161"},
        {std::string(5000, 'a'), 1023, "6161"}, {chinese, 1023, "b1a8"},
        {"A" + chinese, 1022, "b1a8"},  // "A" and 510 characters; the 511th would need bytes 1022 and 1023
    };
    for (const auto& c : cases) {
        auto frame = build_jt808_text_frame(20231, 3, c.text);
        ASSERT_TRUE(frame.ok());
        const auto plain = unescape(*frame);
        ASSERT_GE(plain.size(), 14u);
        const std::size_t length_field = (std::size_t{plain[2]} << 8) | plain[3];
        EXPECT_EQ(length_field, c.want_body) << c.text.size();
        EXPECT_EQ(plain.size(), 12 + c.want_body + 1);
        std::uint8_t check = 0;
        for (std::size_t i = 0; i + 1 < plain.size(); ++i) check ^= plain[i];
        EXPECT_EQ(check, plain.back());
        EXPECT_EQ(hex_lower(std::vector<std::uint8_t>(plain.end() - 3, plain.end() - 1)), c.want_text_end);
    }
}

TEST(Jt808Serial, TakesAndWraps) {
    JT808_SERIAL().store(65534);
    EXPECT_EQ(take_jt808_serial(), 65534);
    EXPECT_EQ(take_jt808_serial(), 65535);
    EXPECT_EQ(take_jt808_serial(), 0);
    EXPECT_EQ(JT808_SERIAL().load(), 1);
}

}  // namespace
}  // namespace tarnwick::jt808
