// UTF-8 validation and encoding shared by the configuration, the logger, the readers and the
// expression language.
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

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tarnwick
