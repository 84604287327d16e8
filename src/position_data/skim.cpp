// The quick read of cached positions: the writer's layout checked member by member, the full
// reader for everything else.
#include "position_data/skim.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "position_data/position.hpp"

namespace tarnwick {

namespace {

constexpr std::uint64_t U8_MAX = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t U16_MAX = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
// A number without exponent and with at most this many integer digits is below 1e38, inside the
// range of a 32-bit float; smaller ones only lose digits, which the reader accepts.
constexpr std::size_t F32_SAFE_DIGITS = 38;
constexpr std::size_t MAX_EXACT_DIGITS = 19;

// One JSON number as the reader's grammar has it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
struct Number {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool whole = true;  // no fraction, no exponent
    bool exponent = false;
    std::size_t int_digits = 0;
    std::uint64_t value = 0;  // the integer part, unless overflow
    bool overflow = false;    // too many digits to vouch for the value
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each step vouches for what it consumed being read by the full reader the same way, or returns
// false: then the text goes to the full reader, which alone decides that a text is unreadable.
class Layout {
public:
    explicit Layout(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }
    bool next_is(char c) const { return p_ < end_ && *p_ == c; }

    // A fixed text (a string literal: its size is known here, so the comparison is inlined).
    template <std::size_t N>
    bool literal(const char (&s)[N]) {
        constexpr std::size_t size = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, s, size) != 0) return false;
        p_ += size;
        return true;
    }

    bool null() { return literal("null"); }

    // A string without escapes, whose bytes are therefore its text.
    bool text(std::string_view* out) {
        if (!literal("\"")) return false;
        const char* start = p_;
        bool ascii = true;
        for (; p_ < end_ && *p_ != '"'; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c == '\\') return false;
            if (c >= 0x80) ascii = false;
        }
        if (p_ == end_) return false;
        const std::string_view bytes(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        if (!ascii && !valid_utf8(bytes)) return false;
        if (out) *out = bytes;
        return true;
    }

    bool optional_text(std::optional<std::string_view>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        std::string_view t;
        if (!text(&t)) return false;
        out = t;
        return true;
    }

    bool unsigned_whole(std::uint64_t max, std::uint64_t* out = nullptr) {
        Number n;
        if (!number(n) || n.negative || !n.whole || n.overflow || n.value > max) return false;
        if (out) *out = n.value;
        return true;
    }

    bool optional_unsigned(std::uint64_t max) { return null() || unsigned_whole(max); }

    bool signed_whole() {
        Number n;
        return number(n) && n.whole && !n.overflow && n.value <= I64_MAX;
    }

    bool optional_signed() { return null() || signed_whole(); }

    // A 32-bit float or null (NaN).
    bool f32_or_null() {
        if (null()) return true;
        Number n;
        if (!number(n)) return false;
        if (!n.exponent && n.int_digits <= F32_SAFE_DIGITS) return true;
        float v = 0;
        const auto r = std::from_chars(n.begin, n.end, v);
        return r.ec == std::errc() && r.ptr == n.end;
    }

    // A 64-bit float or null (NaN), converted as the reader converts it.
    bool f64_or_null(double& out) {
        if (null()) {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        Number n;
        if (!number(n)) return false;
        const auto r = std::from_chars(n.begin, n.end, out);
        return r.ec == std::errc() && r.ptr == n.end;
    }

    // null (the empty list) or a list whose every element passes `element`.
    template <class Element>
    bool list_or_null(Element element) {
        if (null()) return true;
        if (!literal("[")) return false;
        if (literal("]")) return true;
        do {
            if (!element()) return false;
        } while (literal(","));
        return literal("]");
    }

private:
    bool number(Number& n) {
        n.begin = p_;
        if (next_is('-')) {
            n.negative = true;
            ++p_;
        }
        if (next_is('0')) {
            ++p_;
            n.int_digits = 1;
            if (p_ < end_ && is_digit(*p_)) return false;
        } else {
            const char* first = p_;
            for (; p_ < end_ && is_digit(*p_); ++p_) n.value = n.value * 10 + static_cast<std::uint64_t>(*p_ - '0');
            n.int_digits = static_cast<std::size_t>(p_ - first);
            if (n.int_digits == 0) return false;
            // Up to 19 digits cannot wrap; longer ones are left to the full reader.
            n.overflow = n.int_digits > MAX_EXACT_DIGITS;
        }
        if (next_is('.')) {
            n.whole = false;
            ++p_;
            if (!(p_ < end_ && is_digit(*p_))) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (next_is('e') || next_is('E')) {
            n.whole = false;
            n.exponent = true;
            ++p_;
            if (next_is('+') || next_is('-')) ++p_;
            if (!(p_ < end_ && is_digit(*p_))) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        n.end = p_;
        return true;
    }

    const char* p_;
    const char* end_;
};

// The members in the order and layout of json::to_json<Position>. The three lists at the end may
// be left off, as entries older than them are.
bool writer_layout(std::string_view text, PositionSkim& out) {
    Layout s(text);
    std::uint64_t area = 0;
    std::uint64_t fence = 0;
    const bool head = s.literal("{\"user\":") && s.text(nullptr) && s.literal(",\"group\":") &&
                      s.optional_text(out.group) && s.literal(",\"mac\":") && s.unsigned_whole(U64_MAX) &&
                      s.literal(",\"ts\":") && s.signed_whole() && s.literal(",\"located_by\":") &&
                      s.unsigned_whole(U8_MAX) && s.literal(",\"longitude\":") && s.f64_or_null(out.longitude) &&
                      s.literal(",\"latitude\":") && s.f64_or_null(out.latitude) && s.literal(",\"height\":") &&
                      s.f32_or_null() && s.literal(",\"area\":") && s.unsigned_whole(U16_MAX, &area) &&
                      s.literal(",\"fence\":") && s.unsigned_whole(U16_MAX, &fence) && s.literal(",\"sos\":") &&
                      s.unsigned_whole(U8_MAX) && s.literal(",\"battery\":") && s.unsigned_whole(U8_MAX) &&
                      s.literal(",\"prev_area\":") && s.optional_unsigned(U16_MAX) && s.literal(",\"prev_fence\":") &&
                      s.optional_unsigned(U16_MAX) && s.literal(",\"area_change_ts\":") && s.signed_whole() &&
                      s.literal(",\"fence_change_ts\":") && s.signed_whole() && s.literal(",\"sos_btn_on_ts\":") &&
                      s.optional_signed() && s.literal(",\"sos_fall_on_ts\":") && s.optional_signed() &&
                      s.literal(",\"prev_battery\":") && s.unsigned_whole(U8_MAX) &&
                      s.literal(",\"battery_change_ts\":") && s.optional_signed();
    if (!head) return false;
    out.area = static_cast<std::uint16_t>(area);
    out.fence = static_cast<std::uint16_t>(fence);
    const auto custom_value = [&] { return s.f32_or_null(); };
    const auto timestamp = [&] { return s.signed_whole(); };
    const bool tail = s.next_is('}') ||
                      (s.literal(",\"custom_data\":") && s.list_or_null(custom_value) &&
                       (s.next_is('}') ||
                        (s.literal(",\"prev_custom_data\":") && s.list_or_null(custom_value) &&
                         (s.next_is('}') || (s.literal(",\"custom_data_change_ts\":") && s.list_or_null(timestamp))))));
    return tail && s.literal("}") && s.at_end();
}

}  // namespace

bool PositionSkimmer::skim(std::string_view text, PositionSkim& out) {
    if (writer_layout(text, out)) return true;
    auto position = json::from_json<Position>(text);
    if (!position) return false;
    out.area = position->area;
    out.fence = position->fence;
    out.longitude = position->longitude;
    out.latitude = position->latitude;
    if (position->group) {
        group_ = std::move(*position->group);
        out.group = group_;
    } else {
        out.group.reset();
    }
    return true;
}

}  // namespace tarnwick
