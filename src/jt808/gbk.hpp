// GBK text for field devices: ASCII as itself, the euro sign as 0x80, every other character with a
// two-byte GB18030 code as those two bytes, and "?" for what GBK cannot hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::jt808 {

// Never fails: invalid UTF-8 and characters outside GBK each become one "?". The result is at
// most `max_bytes` long; a character that would cross that limit ends the text, so a cut never
// splits a two-byte code.
std::string encode_gbk(std::string_view utf8, std::size_t max_bytes = std::string::npos);

}  // namespace tarnwick::jt808
