/*
 * Tests the RowBinary codec. The writer's output is checked as hex against fixed bytes:
 * little-endian fixed-width integers, IEEE floats, LEB128 lengths and length-prefixed strings. The
 * reader is checked to read back each type in writing order, ending exactly at the end. Its
 * failures are checked too: short input, invalid or overlong UTF-8, LEB128 beyond 64 bits, and
 * array counts whose elements cannot fit in the bytes left.
 */
#include "clickhouse/rowbinary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/hex.hpp"

namespace tarnwick {
namespace {

using test::hex;

TEST(RowBinaryWriter, Encodings) {
    struct Case {
        const char* name;
        std::function<void(RowBinaryWriter&)> write;
        const char* want;
    };
    // For example, the first case is 02 for the length, "75 31" for "u1", "03 00" for the u16 and
    // "e8 03" plus six zero bytes for 1000 = 0x3e8 as an i64. LEB128 200 = 0b11001000 gives its
    // low seven bits with the continue bit set (c8), then 200 >> 7 = 1 (01). UINT64_MAX needs nine
    // full 7-bit groups (ff) and a final 01 for bit 63.
    const Case cases[] = {
        {"area switch u1/3/1000",
         [](RowBinaryWriter& w) {
             w.string("u1");
             w.u16(3);
             w.i64(1000);
         },
         "02 75 31 03 00 e8 03 00 00 00 00 00 00"},
        {"u16 max", [](RowBinaryWriter& w) { w.u16(65535); }, "ff ff"},
        {"u8 max", [](RowBinaryWriter& w) { w.u8(255); }, "ff"},
        {"negative i64", [](RowBinaryWriter& w) { w.i64(-2); }, "fe ff ff ff ff ff ff ff"},
        {"u32", [](RowBinaryWriter& w) { w.u32(0x01020304); }, "04 03 02 01"},
        {"i8/i16/i32",
         [](RowBinaryWriter& w) {
             w.i8(-1);
             w.i16(-2);
             w.i32(-3);
         },
         "ff fe ff fd ff ff ff"},
        {"f32 1.0", [](RowBinaryWriter& w) { w.f32(1.0f); }, "00 00 80 3f"},
        {"f32 nan", [](RowBinaryWriter& w) { w.f32(std::numeric_limits<float>::quiet_NaN()); }, "00 00 c0 7f"},
        {"f64 -inf", [](RowBinaryWriter& w) { w.f64(-std::numeric_limits<double>::infinity()); },
         "00 00 00 00 00 00 f0 ff"},
        {"empty list", [](RowBinaryWriter& w) { w.leb128(0); }, "00"},
        {"leb128 127", [](RowBinaryWriter& w) { w.leb128(127); }, "7f"},
        {"leb128 128", [](RowBinaryWriter& w) { w.leb128(128); }, "80 01"},
        {"leb128 200", [](RowBinaryWriter& w) { w.leb128(200); }, "c8 01"},
        {"leb128 max", [](RowBinaryWriter& w) { w.leb128(UINT64_MAX); }, "ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& c : cases) {
        RowBinaryWriter w;
        c.write(w);
        EXPECT_EQ(hex(w.bytes()), c.want) << c.name;
    }
}

// Strings use the same LEB128 length prefix; 16384 = 2^14 needs three bytes, 80 80 01, and length
// 0 is a single zero byte.
TEST(RowBinaryWriter, StringLengthPrefix) {
    struct Case {
        std::size_t length;
        std::string prefix;
    };
    const Case cases[] = {
        {0, std::string(1, '\0')}, {127, "\x7f"}, {128, "\x80\x01"}, {200, "\xc8\x01"}, {16384, "\x80\x80\x01"}};
    for (const auto& c : cases) {
        RowBinaryWriter w;
        w.string(std::string(c.length, 'x'));
        ASSERT_EQ(w.bytes().size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(w.bytes().substr(0, c.prefix.size()), c.prefix) << c.length;
    }
}

// Each value is read back in the order it was written. `at_end` and `left` confirm nothing was
// left unread. NaN is checked with isnan, since NaN never compares equal.
TEST(RowBinaryReader, ReadsBackEveryType) {
    RowBinaryWriter w;
    w.u8(7);
    w.u16(65535);
    w.u32(4000000000u);
    w.u64(UINT64_MAX);
    w.i8(-8);
    w.i16(-300);
    w.i32(-70000);
    w.i64(INT64_MIN);
    w.f32(0.1f);
    w.f64(-2.5);
    w.string("风险 ok");
    w.leb128(300);
    w.f32(std::numeric_limits<float>::quiet_NaN());

    RowBinaryReader r(w.bytes());
    EXPECT_EQ(*r.u8(), 7);
    EXPECT_EQ(*r.u16(), 65535);
    EXPECT_EQ(*r.u32(), 4000000000u);
    EXPECT_EQ(*r.u64(), UINT64_MAX);
    EXPECT_EQ(*r.i8(), -8);
    EXPECT_EQ(*r.i16(), -300);
    EXPECT_EQ(*r.i32(), -70000);
    EXPECT_EQ(*r.i64(), INT64_MIN);
    EXPECT_EQ(*r.f32(), 0.1f);
    EXPECT_EQ(*r.f64(), -2.5);
    EXPECT_EQ(*r.string(), "风险 ok");
    EXPECT_EQ(*r.leb128(), 300u);
    EXPECT_TRUE(std::isnan(*r.f32()));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.left(), 0u);
}

TEST(RowBinaryReader, Failures) {
    const std::string not_enough = ROWBINARY_NOT_ENOUGH_DATA;
    struct Case {
        const char* name;
        std::string bytes;
        std::function<Error(RowBinaryReader&)> read;
        std::string want;
    };
    // A read that wrongly succeeds is turned into Error("no error"), so it shows up as a message
    // mismatch.
    auto err = [](auto result) { return result ? Error("no error") : result.error(); };
    // "\x80" is a length byte whose continue bit promises more. c3 28 pairs a lead byte with a
    // non-continuation byte, and c0 af is an overlong encoding. Ten 0x80 bytes then 01 exceed ten
    // LEB128 bytes, and nine ff then 02 sets bit 64 where 01 would fit. Counts of 5 × 1 and 2 × 8
    // exceed the 2 and 15 bytes left.
    const Case cases[] = {
        {"u16 from one byte", std::string("\x01", 1), [&](RowBinaryReader& r) { return err(r.u16()); }, not_enough},
        {"i64 from seven bytes", std::string(7, '\0'), [&](RowBinaryReader& r) { return err(r.i64()); }, not_enough},
        {"u8 from nothing", "", [&](RowBinaryReader& r) { return err(r.u8()); }, not_enough},
        {"string cut short",
         "\x05"
         "abc",
         [&](RowBinaryReader& r) { return err(r.string()); }, not_enough},
        {"string length cut", "\x80", [&](RowBinaryReader& r) { return err(r.string()); }, not_enough},
        {"huge length, few bytes",
         "\xff\xff\xff\xff\x0f"
         "ab",
         [&](RowBinaryReader& r) { return err(r.string()); }, not_enough},
        {"invalid utf8", "\x02\xc3\x28", [&](RowBinaryReader& r) { return err(r.string()); }, ROWBINARY_NOT_UTF8},
        {"overlong utf8", "\x02\xc0\xaf", [&](RowBinaryReader& r) { return err(r.string()); }, ROWBINARY_NOT_UTF8},
        {"leb128 of 11 bytes", std::string(10, '\x80') + '\x01', [&](RowBinaryReader& r) { return err(r.leb128()); },
         "LEB128 number does not fit in 64 bits"},
        {"leb128 above 64 bits", std::string(9, '\xff') + '\x02', [&](RowBinaryReader& r) { return err(r.leb128()); },
         "LEB128 number does not fit in 64 bits"},
        {"array count above bytes left", "\x05\x00\x00", [&](RowBinaryReader& r) { return err(r.count(1)); },
         not_enough},
        {"u64 array count above bytes left", std::string("\x02", 1) + std::string(15, '\0'),
         [&](RowBinaryReader& r) { return err(r.count(8)); }, not_enough},
    };
    for (const auto& c : cases) {
        RowBinaryReader r(c.bytes);
        EXPECT_EQ(c.read(r).message, c.want) << c.name;
    }
}

// A count of 2 with 8-byte elements needs exactly the 16 bytes left, so it is accepted, and only
// the one-byte count is consumed.
TEST(RowBinaryReader, CountWithinBytesLeft) {
    std::string bytes = std::string("\x02", 1) + std::string(16, '\0');
    RowBinaryReader r(bytes);
    auto n = r.count(8);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(r.left(), 16u);
}

}  // namespace
}  // namespace tarnwick
