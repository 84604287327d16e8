// The Redis wire protocol (RESP2 and RESP3): command encoding and an incremental reply parser.
#pragma once

#include <algorithm>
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

// Bytes grown with realloc: the buffer of a long bulk string grows in place (the allocator remaps
// large blocks) rather than being copied into fresh memory at every doubling.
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
    // Room for at least `n` more bytes after the held ones; commit() counts those written in.
    std::span<char> prepare(std::size_t n);
    void commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }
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
// Replies are built as their elements arrive, so the buffer holds one read and the element it cut,
// never a whole long reply: a large hash is not copied from a reply-sized buffer once it is in.
class Parser {
public:
    static constexpr std::size_t MAX_BULK = 512u * 1024 * 1024;
    static constexpr std::size_t MAX_ELEMENTS = 64u * 1024 * 1024;
    static constexpr int MAX_DEPTH = 64;
    // Buffer space kept between replies; a larger buffer is given back once its reply is taken.
    static constexpr std::size_t KEPT_BUFFER = 256u * 1024;

    void feed(std::string_view bytes);
    // Room for at least `n` bytes after the buffered ones, for a read to fill; `commit` then
    // takes the `filled` bytes that were written there (feed without a copy).
    std::span<char> prepare(std::size_t n);
    void commit(std::size_t filled);
    // A complete reply, nothing (more bytes needed) or the protocol error.
    Result<std::optional<Value>> next();
    // Bytes received but not yet taken out as part of a complete reply.
    std::size_t buffered() const { return buffer_.size() - consumed_ + partial_; }
    std::size_t buffer_capacity() const { return buffer_.capacity(); }
    void reset();

private:
    struct Frame {
        Value value;             // an aggregate being built
        std::int64_t remaining;  // elements not yet seen
        bool skipped;            // a push frame or an attribute: not an element of the frame below
    };
    enum class Step { element, frame, more, bad };
    // Reads one element header (and a whole bulk string) at consumed_: a finished value in `out`,
    // a new frame, more bytes needed, or a protocol error in `error_`.
    Step read_one(Value& out);
    Step fail(std::string why);

    ByteBuffer buffer_;
    std::size_t consumed_ = 0;   // bytes read into replies (taken or being built)
    std::size_t partial_ = 0;    // of those, the bytes of the reply being built
    std::vector<Frame> frames_;  // the aggregates open around the next element, outermost first
    std::string error_;
};

}  // namespace tarnwick::resp
