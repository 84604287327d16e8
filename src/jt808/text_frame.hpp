// The JT/T 808 text-delivery message (0x8300) that puts a text on one device's display or speaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::jt808 {

// The body-length field has 10 bits; the body is the flag byte and the text.
inline constexpr std::size_t MAX_TEXT_BYTES = 1023 - 1;

// The escaped frame between its two 0x7E flags. The terminal number is the packed BCD of the
// device id's last 12 decimal digits; a device id of 10^16 or more fails (integer overflow).
// The text goes out in GBK, cut at a character boundary to MAX_TEXT_BYTES.
Result<std::vector<std::uint8_t>> build_jt808_text_frame(std::uint64_t device_id, std::uint16_t serial,
                                                         std::string_view text);

}  // namespace tarnwick::jt808
