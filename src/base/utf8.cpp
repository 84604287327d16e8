// UTF-8 decoding, validation and encoding.
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarnwick {

// s must not be empty. Leads 80 to C1 and F5 to FF start nothing valid and count as one bad byte.
// A failure reports the bytes accepted so far, so reading starts again at the byte that broke the
// sequence: E2 82 41 gives invalid length 2, then 'A'.
Utf8Step decode_utf8(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return {lead, 1, true};
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and what lies
    // beyond U+10FFFF (F4); later bytes are plain continuation bytes.
    std::size_t need = 0;
    char32_t cp = 0;
    // E.g. ED A0 80 fails at its second byte with length 1, since after ED only 80 to 9F may
    // follow.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside the sequence; all k bytes read so far were acceptable.
        if (k >= s.size()) return {0, k, false};
        const auto c = static_cast<unsigned char>(s[k]);
        if (c < lower || c > upper) return {0, k, false};  // not part of it: starts anew
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    // E.g. C3 A9 gives cp (0x03 << 6) | 0x29 = 0xE9 and length 2.
    return {cp, need + 1, true};
}

bool valid_utf8(std::string_view s) {
    // Eight ASCII bytes at a time: the long texts checked here (cached states, payloads) are
    // nearly all ASCII.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    std::size_t i = 0;
    while (i < s.size()) {
        // memcpy reads the word without an aligned access; a word with no high bit is eight ASCII
        // bytes. A tail shorter than eight bytes, or a word with a high bit, goes on byte by byte.
        if (s.size() - i >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & HIGH_BITS) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8(s.substr(i));
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t white_space_at(std::string_view s, std::size_t at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    // U+0085 counts only in its two-byte form C2 85; the lone byte 0x85 is a continuation byte,
    // decodes as invalid and gives 0.
    if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
    const Utf8Step step = decode_utf8(s.substr(at));
    return step.valid && is_white_space(step.cp) ? step.length : 0;
}

// The branch is the encoded length: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// else four; e.g. 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tarnwick
