// UTF-8 to code points and back, replacing what is not UTF-8 the way browsers do; shared by
// the URL host reader and the form-urlencoded reader.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::url {

// Every maximal invalid subsequence becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view cps);

}  // namespace tarnwick::url
