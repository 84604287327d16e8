// Bytes as lower-case hexadecimal text, two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace tarnwick
