// The Redis wire protocol (RESP2 and RESP3): command encoding and an incremental reply parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::resp {

enum class Type : std::uint8_t {
    simple_string,  // +
    error,          // - and ! (blob error)
    integer,        // :
    bulk_string,    // $ and = (verbatim, format prefix removed)
    array,          // * and > (push frames never reach callers)
    null,           // _ and the RESP2 nil bulk string or array
    map,            // % : elements hold key, value, key, value ...
    set,            // ~
    boolean,        // #
    double_number,  // , (kept as its text)
    big_number,     // ( (kept as its text)
};

struct Value {
    Type type = Type::null;
    std::string text;          // strings, errors, doubles, big numbers
    std::int64_t integer = 0;  // integers; booleans as 0 or 1
    std::vector<Value> elements;

    bool is_error() const { return type == Type::error; }
    bool is_null() const { return type == Type::null; }
    bool is_string() const { return type == Type::simple_string || type == Type::bulk_string; }
};

// Appends one command as an array of bulk strings: arguments are never formatted into text.
void encode_command(std::string& out, std::span<const std::string> args);
void encode_command(std::string& out, std::span<const std::string_view> args);

// Debug text of a reply (for log lines and test messages).
std::string describe(const Value& v);

// Bytes grown with realloc: a long reply's buffer grows in place (the allocator remaps large
// blocks) rather than being copied into fresh memory at every doubling.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        ByteBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~ByteBuffer();

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }
    void append(std::string_view bytes);
    void erase_front(std::size_t n);
    void clear() { size_ = 0; }
    void release() { ByteBuffer().swap(*this); }
    void swap(ByteBuffer& other) noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Feeds bytes in arbitrary pieces and takes complete replies out in order. Push frames and
// attributes are skipped. Malformed input is an error after which the stream cannot be trusted.
class Parser {
public:
    static constexpr std::size_t MAX_BULK = 512u * 1024 * 1024;
    static constexpr std::size_t MAX_ELEMENTS = 64u * 1024 * 1024;
    static constexpr int MAX_DEPTH = 64;
    // Buffer space kept between replies; a larger buffer is given back once its reply is taken.
    static constexpr std::size_t KEPT_BUFFER = 256u * 1024;

    void feed(std::string_view bytes);
    // A complete reply, nothing (more bytes needed) or the protocol error.
    Result<std::optional<Value>> next();
    std::size_t buffered() const { return buffer_.size() - consumed_; }
    void reset();

private:
    // Whether a whole top-level value (with any skipped frames before it) is buffered. It resumes
    // where the last call stopped, so a large reply arriving in many reads is walked once, not
    // built again from its first byte on every read.
    bool whole_value_buffered();

    ByteBuffer buffer_;
    std::size_t consumed_ = 0;
    struct Level {
        std::int64_t remaining;  // elements not yet seen
        bool skipped;            // a push frame or an attribute: not an element of the level below
    };
    std::size_t scan_pos_ = 0;                    // where the walk stopped, at the start of an element
    std::vector<Level> scan_levels_{{1, false}};  // bottom: the one top-level value
};

}  // namespace tarnwick::resp
