// RESP encoding and parsing. Lengths read from the peer are checked before anything is allocated.
#include "redis/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::resp {

namespace {

// Appends the command as a RESP array of bulk strings, "*N\r\n" and then "$len\r\nbytes\r\n" per
// argument, so {"HGET","k","f"} gives "*3\r\n$4\r\nHGET\r\n$1\r\nk\r\n$1\r\nf\r\n". The length
// prefixes let an argument carry any bytes, CRLF included, and appending lets several commands
// share one buffer.
template <class S>
void encode_args(std::string& out, std::span<const S> args) {
    out += '*';
    out += std::to_string(args.size());
    out += "\r\n";
    for (const auto& a : args) {
        out += '$';
        out += std::to_string(a.size());
        out += "\r\n";
        out.append(a.data(), a.size());
        out += "\r\n";
    }
}

// A strict decimal: digits with an optional '-', nothing else, within 64 bits.
bool to_i64(std::string_view s, std::int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing bytes such as "12 " leave p short of the end and fail; from_chars itself rejects a
    // leading '+' or space.
    return ec == std::errc() && p == s.data() + s.size();
}

// A line longer than any sane header means garbage, not a slow peer.
constexpr std::size_t MAX_LINE = 64 * 1024;

}  // namespace

// Owned and borrowed argument lists share one encoder and so produce identical bytes.
void encode_command(std::string& out, std::span<const std::string> args) { encode_args(out, args); }
void encode_command(std::string& out, std::span<const std::string_view> args) { encode_args(out, args); }

// Renders a reply for error messages in RESP-like notation, recursing into aggregates: an array of
// +OK and :3 prints as [+OK, :3], and a map lists its keys and values flat.
std::string describe(const Value& v) {
    switch (v.type) {
        case Type::simple_string: return fmt::format("+{}", v.text);
        case Type::error: return fmt::format("-{}", v.text);
        case Type::integer: return fmt::format(":{}", v.integer);
        case Type::bulk_string: return fmt::format("\"{}\"", v.text);
        case Type::null: return "(nil)";
        case Type::boolean: return v.integer ? "#t" : "#f";
        case Type::double_number: return fmt::format(",{}", v.text);
        case Type::big_number: return fmt::format("({}", v.text);
        case Type::array:
        case Type::set:
        case Type::map: {
            std::string out = v.type == Type::array ? "[" : v.type == Type::set ? "~[" : "%[";
            for (std::size_t i = 0; i < v.elements.size(); ++i) {
                if (i) out += ", ";
                out += describe(v.elements[i]);
            }
            return out + "]";
        }
    }
    // Reached only for a type value outside the enumeration.
    return "?";
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

// Grows to at least size_ + n, at least double the capacity and never below 4096: with size 100,
// capacity 4096 and n 5000 it becomes max(5100, 8192, 4096) = 8192. The span covers all the spare
// room, which may be more than n.
std::span<char> ByteBuffer::prepare(std::size_t n) {
    if (n > capacity_ - size_) {
        const std::size_t needed = size_ + n;
        const std::size_t grown = std::max({needed, capacity_ * 2, std::size_t{4096}});
        void* moved = std::realloc(data_, grown);
        // A failed realloc leaves data_ as it was, so the buffer still holds its bytes when
        // bad_alloc is thrown.
        if (moved == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(moved);
        capacity_ = grown;
    }
    return {data_ + size_, capacity_ - size_};
}

void ByteBuffer::erase_front(std::size_t n) {
    n = std::min(n, size_);
    // The regions overlap, hence memmove; erasing everything skips the copy, and an n beyond size_
    // is clamped to it.
    if (n < size_) std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
}

std::span<char> Parser::prepare(std::size_t n) {
    // Drop what has been read before growing, so the buffer stays the size of a read or two.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 4096 && consumed_ * 2 > buffer_.size()) {
        buffer_.erase_front(consumed_);
        consumed_ = 0;
    }
    // first(n) hands back exactly n bytes, although the ByteBuffer may have more room.
    return buffer_.prepare(n).first(n);
}

void Parser::commit(std::size_t filled) { buffer_.commit(filled); }

void Parser::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

Parser::Step Parser::fail(std::string why) {
    error_ = std::move(why);
    return Step::bad;
}

// Reads one header at consumed_ and either a whole scalar into out, or opens a frame for an
// aggregate. Step::more leaves consumed_ where it was, so the same bytes are read again once more
// arrive.
Parser::Step Parser::read_one(Value& out) {
    const std::string_view in = buffer_.view();
    std::size_t pos = consumed_;
    if (frames_.size() > static_cast<std::size_t>(MAX_DEPTH)) return fail("replies nested too deeply");
    if (pos >= in.size()) return Step::more;
    const char kind = in[pos];
    const auto end = in.find("\r\n", pos + 1);
    // Without a CRLF, more than MAX_LINE bytes after the type byte is an error rather than a
    // reason to keep buffering.
    if (end == std::string_view::npos) return in.size() - pos - 1 > MAX_LINE ? fail("reply line too long") : Step::more;
    const std::string_view head = in.substr(pos + 1, end - pos - 1);
    pos = end + 2;
    auto length = [&](std::int64_t& n, std::size_t limit) {
        if (!to_i64(head, n)) return fail(fmt::format("bad length `{}`", head));
        // -1 is the null length and 0 an empty one; anything below -1 or above the limit fails
        // before anything is allocated.
        if (n < -1 || (n > 0 && static_cast<std::uint64_t>(n) > limit))
            return fail(fmt::format("length {} out of range", n));
        return Step::element;
    };
    // consumed_ and partial_ move only when a whole element is taken; partial_ counts the bytes of
    // the reply under way and is zeroed when that reply completes.
    auto done = [&](Step step) {
        partial_ += pos - consumed_;
        consumed_ = pos;
        return step;
    };
    auto line_text = [&](Type type) {
        out.type = type;
        out.text.assign(head);
        return done(Step::element);
    };
    std::int64_t n = 0;
    switch (kind) {
        case '+': return line_text(Type::simple_string);
        case '-': return line_text(Type::error);
        case ',': return line_text(Type::double_number);
        case '(': return line_text(Type::big_number);
        case '_': out.type = Type::null; return done(Step::element);
        case ':':
            if (!to_i64(head, out.integer)) return fail(fmt::format("bad integer `{}`", head));
            out.type = Type::integer;
            return done(Step::element);
        case '#':
            if (head != "t" && head != "f") return fail(fmt::format("bad boolean `{}`", head));
            out.type = Type::boolean;
            out.integer = head == "t" ? 1 : 0;
            return done(Step::element);
        case '$':
        case '!':
        case '=': {
            if (length(n, MAX_BULK) == Step::bad) return Step::bad;
            if (n == -1) {
                if (kind != '$') return fail("null length on a non-bulk string");
                out.type = Type::null;
                return done(Step::element);
            }
            const auto size = static_cast<std::size_t>(n);
            // Waits until the payload and its trailing CRLF are all buffered.
            if (in.size() - pos < size + 2) return Step::more;
            if (in.substr(pos + size, 2) != "\r\n") return fail("bulk string not followed by CRLF");
            std::string_view text = in.substr(pos, size);
            if (kind == '=') {
                // A verbatim payload starts with a three-byte format and ':', so "txt:hello" keeps
                // "hello".
                if (size < 4 || text[3] != ':') return fail("verbatim string without format");
                text.remove_prefix(4);
            }
            // A '!' blob error becomes Type::error, the same as a '-' line.
            out.type = kind == '!' ? Type::error : Type::bulk_string;
            out.text.assign(text);
            pos += size + 2;
            return done(Step::element);
        }
        case '*':
        case '~':
        case '%':
        case '>':
        case '|': {
            if (length(n, MAX_ELEMENTS) == Step::bad) return Step::bad;
            if (n == -1) {
                if (kind != '*') return fail("null length on a non-array aggregate");
                out.type = Type::null;
                return done(Step::element);
            }
            // Map and attribute lengths count pairs, so "%2" is followed by four elements.
            if (kind == '%' || kind == '|') n *= 2;  // bounded by MAX_ELEMENTS, no overflow
            // Push ('>') and attribute ('|') frames are marked skipped: their elements are parsed
            // but dropped.
            Frame frame{Value{}, n, kind == '>' || kind == '|'};
            frame.value.type = kind == '*' ? Type::array : kind == '~' ? Type::set : Type::map;
            frames_.push_back(std::move(frame));
            return done(Step::frame);
        }
        default: return fail(fmt::format("unknown reply type byte 0x{:02x}", static_cast<unsigned char>(kind)));
    }
}

// Calls read_one until a top-level value is complete: each element is appended to the innermost
// open frame, and a frame with all its children becomes an element of its parent. When the bytes
// run out it returns nothing; frames_ and consumed_ persist, so the next call resumes there.
Result<std::optional<Value>> Parser::next() {
    for (;;) {
        Value element;
        Step step = read_one(element);
        if (step == Step::more) return std::optional<Value>();
        if (step == Step::bad) return Error(fmt::format("Redis protocol error: {}", error_));
        // A finished element, or an aggregate that holds none, may finish the frames around it.
        bool finished = step == Step::element;
        if (step == Step::frame) {
            // A frame that still expects children stays open, and the next pass reads its first
            // child.
            if (frames_.back().remaining > 0) continue;
            finished = !frames_.back().skipped;  // an empty skipped frame: the value after it is owed
            element = std::move(frames_.back().value);
            frames_.pop_back();
        }
        while (finished) {
            if (frames_.empty()) {
                partial_ = 0;
                // A long reply (a whole hash) would otherwise keep its size of buffer for as long
                // as the connection lives, one such buffer per pooled connection.
                if (consumed_ == buffer_.size() && buffer_.capacity() > KEPT_BUFFER) {
                    buffer_.release();
                    consumed_ = 0;
                }
                return std::optional<Value>(std::move(element));
            }
            Frame& top = frames_.back();
            if (!top.skipped) top.value.elements.push_back(std::move(element));
            // While the frame still expects children, control returns to the outer loop for the
            // next one.
            if (--top.remaining > 0) break;
            finished = !top.skipped;  // a skipped frame stands for nothing: the value after it is owed
            element = std::move(top.value);
            frames_.pop_back();
        }
    }
}

// Drops buffered bytes, any half-built aggregate and the last error, so the next byte fed is read
// as the start of a new reply.
void Parser::reset() {
    buffer_.clear();
    consumed_ = 0;
    partial_ = 0;
    frames_.clear();
    error_.clear();
}

}  // namespace tarnwick::resp
