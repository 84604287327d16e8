// UTF-8 validation and encoding shared by the configuration, the logger, the readers and the
// expression language, and the one table of Unicode white space (time windows, expressions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// One step of decoding at the start of a non-empty text. A well-formed sequence gives its code point
// and length; anything else gives valid = false and the length of the maximal ill-formed subsequence
// (at least 1), so that a reader replacing each one by U+FFFD does what browsers do.
struct Utf8Step {
    char32_t cp = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Step decode_utf8(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// Unicode White_Space: the ASCII controls TAB to CR, SPACE, U+0085, NO-BREAK SPACE, OGHAM SPACE MARK,
// the spaces U+2000 to U+200A, the line and paragraph separators, the narrow no-break and medium
// mathematical spaces and IDEOGRAPHIC SPACE.
bool is_white_space(char32_t cp);

// Length in bytes of the white-space character at `at` (< bytes.size()), 0 when there is none. Bytes
// that are not UTF-8 are never white space.
std::size_t white_space_at(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tarnwick
