// RowBinary: the byte form of rows in ClickHouse inserts and query results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick {

// Appends values in RowBinary encoding: fixed-width numbers little-endian, floats as their
// IEEE 754 bit patterns, strings and array counts with an unsigned LEB128 prefix.
class RowBinaryWriter {
public:
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i8(std::int8_t v);
    void i16(std::int16_t v);
    void i32(std::int32_t v);
    void i64(std::int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view v);
    void leb128(std::uint64_t v);

    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// Reads values from RowBinary bytes. Every read fails with the not-enough-data error when the
// bytes end inside the value; nothing is allocated before a length is checked against the bytes
// left.
class RowBinaryReader {
public:
    explicit RowBinaryReader(std::string_view bytes) : rest_(bytes) {}

    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::int8_t> i8();
    Result<std::int16_t> i16();
    Result<std::int32_t> i32();
    Result<std::int64_t> i64();
    Result<float> f32();
    Result<double> f64();
    Result<std::string> string();  // UTF-8 checked
    Result<std::uint64_t> leb128();

    // An element count of an array whose elements take at least `min_element_size` bytes each,
    // checked against the bytes left so that a corrupt count cannot make the caller reserve memory.
    Result<std::uint64_t> count(std::size_t min_element_size);

    bool at_end() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }

private:
    template <class T>
    Result<T> fixed();

    std::string_view rest_;
};

inline constexpr const char* ROWBINARY_NOT_ENOUGH_DATA =
    "not enough data, probably a row type mismatches a database schema";
inline constexpr const char* ROWBINARY_NOT_UTF8 = "string is not valid utf8";

}  // namespace tarnwick
