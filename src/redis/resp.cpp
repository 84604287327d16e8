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

enum class Step { done, more, bad };

struct Reader {
    std::string_view in;
    std::size_t pos;
    std::string error;

    Step fail(std::string why) {
        error = std::move(why);
        return Step::bad;
    }

    // One line without its CRLF.
    Step line(std::string_view& out) {
        auto end = in.find("\r\n", pos);
        if (end == std::string_view::npos) {
            // A line longer than any sane header means garbage, not a slow peer.
            if (in.size() - pos > 64 * 1024) return fail("reply line too long");
            return Step::more;
        }
        out = in.substr(pos, end - pos);
        pos = end + 2;
        return Step::done;
    }

    static bool to_i64(std::string_view s, std::int64_t& v) {
        if (s.empty()) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size();
    }

    Step length(std::string_view s, std::int64_t& n, std::size_t limit) {
        if (!to_i64(s, n)) return fail(fmt::format("bad length `{}`", s));
        if (n < -1 || (n > 0 && static_cast<std::uint64_t>(n) > limit))
            return fail(fmt::format("length {} out of range", n));
        return Step::done;
    }

    Step blob(std::int64_t n, std::string& out) {
        auto size = static_cast<std::size_t>(n);
        if (in.size() - pos < size + 2) return Step::more;
        if (in.substr(pos + size, 2) != "\r\n") return fail("bulk string not followed by CRLF");
        out.assign(in.substr(pos, size));
        pos += size + 2;
        return Step::done;
    }

    Step aggregate(std::int64_t count, Value& v, int depth) {
        // Elements are appended as they arrive so a huge announced count allocates nothing up front.
        for (std::int64_t i = 0; i < count; ++i) {
            Value e;
            if (auto s = value(e, depth + 1); s != Step::done) return s;
            v.elements.push_back(std::move(e));
        }
        return Step::done;
    }

    // One value; attributes before it and push frames are consumed and skipped.
    Step value(Value& v, int depth) {
        if (depth > Parser::MAX_DEPTH) return fail("replies nested too deeply");
        for (;;) {
            if (pos >= in.size()) return Step::more;
            char kind = in[pos++];
            std::string_view head;
            if (auto s = line(head); s != Step::done) return s;
            std::int64_t n = 0;
            switch (kind) {
                case '+':
                    v.type = Type::simple_string;
                    v.text.assign(head);
                    return Step::done;
                case '-':
                    v.type = Type::error;
                    v.text.assign(head);
                    return Step::done;
                case ',':
                    v.type = Type::double_number;
                    v.text.assign(head);
                    return Step::done;
                case '(':
                    v.type = Type::big_number;
                    v.text.assign(head);
                    return Step::done;
                case '_': v.type = Type::null; return Step::done;
                case ':':
                    if (!to_i64(head, v.integer)) return fail(fmt::format("bad integer `{}`", head));
                    v.type = Type::integer;
                    return Step::done;
                case '#':
                    if (head != "t" && head != "f") return fail(fmt::format("bad boolean `{}`", head));
                    v.type = Type::boolean;
                    v.integer = head == "t" ? 1 : 0;
                    return Step::done;
                case '$':
                case '!':
                case '=': {
                    if (auto s = length(head, n, Parser::MAX_BULK); s != Step::done) return s;
                    if (n == -1) {
                        if (kind != '$') return fail("null length on a non-bulk string");
                        v.type = Type::null;
                        return Step::done;
                    }
                    if (auto s = blob(n, v.text); s != Step::done) return s;
                    v.type = kind == '!' ? Type::error : Type::bulk_string;
                    if (kind == '=') {
                        if (v.text.size() < 4 || v.text[3] != ':') return fail("verbatim string without format");
                        v.text.erase(0, 4);
                    }
                    return Step::done;
                }
                case '*':
                case '~':
                case '%':
                case '>':
                case '|': {
                    if (auto s = length(head, n, Parser::MAX_ELEMENTS); s != Step::done) return s;
                    if (n == -1) {
                        if (kind != '*') return fail("null length on a non-array aggregate");
                        v.type = Type::null;
                        return Step::done;
                    }
                    if (kind == '%' || kind == '|') n *= 2;  // bounded by MAX_ELEMENTS, no overflow
                    Value agg;
                    if (auto s = aggregate(n, agg, depth); s != Step::done) return s;
                    if (kind == '>' || kind == '|') continue;  // skipped: read the value that follows
                    v.type = kind == '*' ? Type::array : kind == '~' ? Type::set : Type::map;
                    v.elements = std::move(agg.elements);
                    return Step::done;
                }
                default: return fail(fmt::format("unknown reply type byte 0x{:02x}", static_cast<unsigned char>(kind)));
            }
        }
    }
};

}  // namespace

void encode_command(std::string& out, std::span<const std::string> args) { encode_args(out, args); }
void encode_command(std::string& out, std::span<const std::string_view> args) { encode_args(out, args); }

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
    return "?";
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

void ByteBuffer::append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) {
        const std::size_t needed = size_ + bytes.size();
        const std::size_t grown = std::max({needed, capacity_ * 2, std::size_t{4096}});
        void* moved = std::realloc(data_, grown);
        if (moved == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(moved);
        capacity_ = grown;
    }
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void ByteBuffer::erase_front(std::size_t n) {
    n = std::min(n, size_);
    if (n < size_) std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
}

void Parser::feed(std::string_view bytes) {
    // Drop what has been consumed before growing, so the buffer stays the size of one reply.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        scan_pos_ -= consumed_;
        consumed_ = 0;
    } else if (consumed_ > 4096 && consumed_ * 2 > buffer_.size()) {
        buffer_.erase_front(consumed_);
        scan_pos_ -= consumed_;
        consumed_ = 0;
    }
    buffer_.append(bytes);
}

bool Parser::whole_value_buffered() {
    // Only counts elements; anything malformed ends the walk there and the Reader reports it.
    const std::string_view in = buffer_.view();
    if (scan_levels_.empty()) return true;  // walked to the end already; the Reader wanted more
    for (;;) {
        if (scan_pos_ >= in.size()) return false;
        auto end = in.find("\r\n", scan_pos_ + 1);
        if (end == std::string_view::npos) return in.size() - scan_pos_ > 64 * 1024;
        char kind = in[scan_pos_];
        std::string_view head = in.substr(scan_pos_ + 1, end - scan_pos_ - 1);
        std::size_t next = end + 2;
        std::int64_t n = 0;
        bool element_done = true;
        switch (kind) {
            case '$':
            case '!':
            case '=':
                if (!Reader::to_i64(head, n) || n < -1 || n > static_cast<std::int64_t>(MAX_BULK)) return true;
                if (n == -1 && kind != '$') return true;
                if (n >= 0) {
                    auto size = static_cast<std::size_t>(n);
                    if (in.size() - next < size + 2) return false;
                    if (in.substr(next + size, 2) != "\r\n") return true;
                    if (kind == '=' && (size < 4 || in[next + 3] != ':')) return true;
                    next += size + 2;
                }
                break;
            case '*':
            case '~':
            case '%':
            case '>':
            case '|': {
                if (!Reader::to_i64(head, n) || n < -1 || n > static_cast<std::int64_t>(MAX_ELEMENTS)) return true;
                if (n == -1 && kind != '*') return true;
                if (n > 0 && (kind == '%' || kind == '|')) n *= 2;
                bool skipped = kind == '>' || kind == '|';
                if (n > 0) {
                    if (scan_levels_.size() > static_cast<std::size_t>(MAX_DEPTH)) return true;
                    scan_levels_.push_back(Level{n, skipped});
                    element_done = false;
                } else if (skipped) {
                    element_done = false;  // an empty skipped frame: the value after it is still owed
                }
                break;
            }
            case ':':
                if (!Reader::to_i64(head, n)) return true;
                break;
            case '#':
                if (head != "t" && head != "f") return true;
                break;
            case '+':
            case '-':
            case '_':
            case ',':
            case '(': break;
            default: return true;
        }
        scan_pos_ = next;
        // A finished element may finish the aggregates around it, down to the top-level value.
        while (element_done) {
            Level& top = scan_levels_.back();
            if (--top.remaining > 0) break;
            bool skipped = top.skipped;
            scan_levels_.pop_back();
            if (scan_levels_.empty()) return true;
            element_done = !skipped;
        }
    }
}

Result<std::optional<Value>> Parser::next() {
    if (!whole_value_buffered()) return std::optional<Value>();
    Reader r{buffer_.view(), consumed_, {}};
    Value v;
    switch (r.value(v, 0)) {
        case Step::done:
            consumed_ = r.pos;
            scan_pos_ = consumed_;
            scan_levels_.assign(1, Level{1, false});
            // A long reply (a whole hash) would otherwise keep its size of buffer for as long as the
            // connection lives, one such buffer per pooled connection.
            if (consumed_ == buffer_.size() && buffer_.capacity() > KEPT_BUFFER) {
                buffer_.release();
                consumed_ = 0;
                scan_pos_ = 0;
            }
            return std::optional<Value>(std::move(v));
        case Step::more: return std::optional<Value>();
        case Step::bad: break;
    }
    return Error(fmt::format("Redis protocol error: {}", r.error));
}

void Parser::reset() {
    buffer_.clear();
    consumed_ = 0;
    scan_pos_ = 0;
    scan_levels_.assign(1, Level{1, false});
}

}  // namespace tarnwick::resp
