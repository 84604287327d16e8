// GBK encoding of device texts.
#include "jt808/gbk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "sound/alarm_type_names.hpp"

namespace tarnwick::jt808 {
namespace {

// Each UTF-8 input is compared, as lowercase hex, with its expected GBK bytes. A code point with
// no usable code, and each invalid UTF-8 sequence, becomes the single byte 3f.
TEST(Gbk, EncodesLikeTheGbkEncoder) {
    struct Case {
        std::string text;
        std::string want_hex;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"AB 7~\x7f",
         "41422037"
         "7e7f"},
        {"\xe2\x82\xac", "80"},      // euro sign: one byte
        {"\xf0\x9f\x98\x80", "3f"},  // emoji: outside GBK
        {"A\xf0\x9f\x9a\xa8"
         "B",
         "413f42"},                // emoji between letters
        {"\xc2\x80", "3f"},        // U+0080 has only a four-byte code
        {"\xee\x97\xa5", "3f"},    // U+E5E5 has no GBK character
        {"\xc2\xb7", "a1a4"},      // middle dot
        {"\xe3\x80\x80", "a1a1"},  // ideographic space
        {"\xef\xbc\x81", "a3a1"},  // full-width exclamation mark
        {"\xff"
         "A\xe4\xb8",
         "3f413f"},  // invalid UTF-8: one "?" per bad sequence
        {"报警 1€",
         "b1a8beaf2031"
         "80"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(encode_gbk(c.text)), c.want_hex) << c.text;
}

TEST(Gbk, AlarmTypeNamesAreTwoBytesPerCharacter) {
    struct Case {
        std::uint8_t code;
        std::string want_hex;
    };
    const std::vector<Case> cases = {
        {1, "b3acd4b1b1a8beaf"},
        {2, "d4bdbde7b1a8beaf"},
        {3, "b4aeb8dab1a8beaf"},
        {4, "beb2d6b9b1a8beaf"},
        {5, "d6cdc1f4b1a8beaf"},
        {6, "bedbbcafb1a8beaf"},
        {7, "d7f7d2b5c6b1b9d8c1aab1a8beaf"},
        {8, "d2bbb0e3b3b7c0ebb1a8beaf"},
        {9, "bdf4bcb1b3b7c0ebb1a8beaf"},
        {10, "d1b2bceccfdfc2b7d2ecb3a3b1a8beaf"},
    };
    // The table size must match ALARM_TYPE_NAMES, so every name from code 1 to 10 is checked.
    ASSERT_EQ(ALARM_TYPE_NAMES().size(), cases.size());
    for (const auto& c : cases) {
        auto name = alarm_type_name(c.code);
        ASSERT_TRUE(name) << int(c.code);
        EXPECT_EQ(hex_lower(encode_gbk(*name)), c.want_hex) << int(c.code);
    }
    // Codes outside 1 to 10 give no name.
    EXPECT_FALSE(alarm_type_name(0));
    EXPECT_FALSE(alarm_type_name(11));
    EXPECT_FALSE(alarm_type_name(255));
}

// With a byte limit, the output stops before any character that would not fit whole. "报警" with
// limit 3 keeps only the first two bytes, and "A€B" with limit 2 keeps A and the one-byte €.
TEST(Gbk, CutNeverSplitsACharacter) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string want_hex;
    };
    const std::vector<Case> cases = {
        {"报警", 4, "b1a8beaf"},
        {"报警", 3, "b1a8"},
        {"报警", 1, ""},
        {"A报", 2, "41"},
        {"A€B", 2, "4180"},
        {"ABC", 0, ""},
        {"\xf0\x9f\x98\x80"
         "A",
         1, "3f"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(encode_gbk(c.text, c.max_bytes)), c.want_hex) << c.text;
}

TEST(Gbk, ThreadsEncodeAtTheSameTime) {
    const std::string text = "巡检线路异常报警 € \xf0\x9f\x98\x80 A";
    const std::string want = encode_gbk(text);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                if (encode_gbk(text) != want) ++mismatches[t];
        });
    // Joining before reading the counts also orders every thread's writes before those reads.
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tarnwick::jt808
