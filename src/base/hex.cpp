// Lower-case hexadecimal text of byte strings.
#include "base/hex.hpp"

namespace tarnwick {
namespace {

// Each byte is cast to uint8_t before indexing, so a signed char such as 0xAB still picks
// DIGITS[10] and DIGITS[11], never a negative index.
template <class Byte>
std::string hex_of(std::span<const Byte> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (Byte b : bytes) {
        const auto v = static_cast<std::uint8_t>(b);
        out.push_back(DIGITS[v >> 4]);
        out.push_back(DIGITS[v & 0x0f]);
    }
    return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex_of(bytes); }

// The string_view's chars are viewed as a span in place, without a copy.
std::string hex_lower(std::string_view bytes) { return hex_of(std::span<const char>(bytes.data(), bytes.size())); }

}  // namespace tarnwick
