// Texts written into log lines in their quoted debug form.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Double-quoted, with quotes, backslashes and control characters escaped (\", \\, \n, \r, \t,
// \0, else \u{1b}); bytes that are not UTF-8 become U+FFFD, one per invalid sequence.
std::string debug_quoted(std::string_view bytes);

}  // namespace tarnwick
