// UTF-8 validation shared by the configuration, the logger and the readers.
#pragma once

#include <string_view>

namespace tarnwick {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace tarnwick
