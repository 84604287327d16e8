// RowBinary encoding and decoding of single values.
#include "clickhouse/rowbinary.hpp"

#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace tarnwick {

namespace {

// Appends v least significant byte first: byte i is v shifted right by 8 * i and cut to eight
// bits, so 0x1234 as a u16 becomes 0x34 then 0x12.
template <class U>
void put_le(std::string& out, U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i)
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

// Longest LEB128 text of a 64-bit number: ceil(64 / 7).
constexpr int LEB128_MAX_BYTES = 10;

}  // namespace

void RowBinaryWriter::u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
void RowBinaryWriter::u16(std::uint16_t v) { put_le(bytes_, v); }
void RowBinaryWriter::u32(std::uint32_t v) { put_le(bytes_, v); }
void RowBinaryWriter::u64(std::uint64_t v) { put_le(bytes_, v); }
// Signed values keep their two's complement bits through a cast to the unsigned type of the same
// width, so -1 as an i16 is written as 0xFF 0xFF.
void RowBinaryWriter::i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
void RowBinaryWriter::i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
void RowBinaryWriter::i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
void RowBinaryWriter::i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
// The float's IEEE 754 bits go out as a little-endian u32, so reading them back gives the same
// bits, NaN payloads included.
void RowBinaryWriter::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void RowBinaryWriter::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void RowBinaryWriter::string(std::string_view v) {
    leb128(v.size());
    bytes_.append(v);
}

// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 is written
// as 0xAC 0x02. The do-while writes 0 as a single 0x00.
void RowBinaryWriter::leb128(std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v != 0) b |= 0x80;
        bytes_.push_back(static_cast<char>(b));
    } while (v != 0);
}

template <class T>
Result<T> RowBinaryReader::fixed() {
    // Fails without consuming anything when fewer than sizeof(T) bytes are left.
    if (rest_.size() < sizeof(T)) return Error(ROWBINARY_NOT_ENOUGH_DATA);
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        u |= static_cast<std::make_unsigned_t<T>>(static_cast<std::uint8_t>(rest_[i])) << (8 * i);
    rest_.remove_prefix(sizeof(T));
    return static_cast<T>(u);
}

Result<std::uint8_t> RowBinaryReader::u8() { return fixed<std::uint8_t>(); }
Result<std::uint16_t> RowBinaryReader::u16() { return fixed<std::uint16_t>(); }
Result<std::uint32_t> RowBinaryReader::u32() { return fixed<std::uint32_t>(); }
Result<std::uint64_t> RowBinaryReader::u64() { return fixed<std::uint64_t>(); }
Result<std::int8_t> RowBinaryReader::i8() { return fixed<std::int8_t>(); }
Result<std::int16_t> RowBinaryReader::i16() { return fixed<std::int16_t>(); }
Result<std::int32_t> RowBinaryReader::i32() { return fixed<std::int32_t>(); }
Result<std::int64_t> RowBinaryReader::i64() { return fixed<std::int64_t>(); }

Result<float> RowBinaryReader::f32() {
    auto bits = fixed<std::uint32_t>();
    if (!bits) return std::move(bits).error();
    return std::bit_cast<float>(*bits);
}

Result<double> RowBinaryReader::f64() {
    auto bits = fixed<std::uint64_t>();
    if (!bits) return std::move(bits).error();
    return std::bit_cast<double>(*bits);
}

// Bytes read before a failure stay consumed.
Result<std::uint64_t> RowBinaryReader::leb128() {
    std::uint64_t v = 0;
    for (int i = 0; i < LEB128_MAX_BYTES; ++i) {
        if (rest_.empty()) return Error(ROWBINARY_NOT_ENOUGH_DATA);
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        // The tenth byte may only carry the top bit of a 64-bit number.
        if (i == LEB128_MAX_BYTES - 1 && b > 1) return Error("LEB128 number does not fit in 64 bits");
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) return v;
    }
    return Error("LEB128 number longer than 10 bytes");
}

Result<std::string> RowBinaryReader::string() {
    auto len = leb128();
    if (!len) return std::move(len).error();
    // The length is checked against the bytes left before any copy, so a corrupt prefix fails
    // instead of allocating.
    if (*len > rest_.size()) return Error(ROWBINARY_NOT_ENOUGH_DATA);
    std::string_view text = rest_.substr(0, static_cast<std::size_t>(*len));
    // On invalid UTF-8 the length prefix is already consumed but the text is not.
    if (!valid_utf8(text)) return Error(ROWBINARY_NOT_UTF8);
    rest_.remove_prefix(text.size());
    return std::string(text);
}

Result<std::uint64_t> RowBinaryReader::count(std::size_t min_element_size) {
    auto n = leb128();
    if (!n) return std::move(n).error();
    // Dividing the bytes left avoids overflow from multiplying. With 10 bytes left and a minimum
    // element size of 4, a count of 2 passes and 3 fails. A minimum of 0 lets any count pass.
    if (min_element_size > 0 && *n > rest_.size() / min_element_size) return Error(ROWBINARY_NOT_ENOUGH_DATA);
    return *n;
}

}  // namespace tarnwick
