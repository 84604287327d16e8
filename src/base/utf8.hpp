// UTF-8 validation and encoding shared by the configuration, the logger, the readers and the
// expression language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tarnwick
