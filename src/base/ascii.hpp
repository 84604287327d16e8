// Character classes of the ASCII range that every reader of outside text needs. They take a code
// point so the byte readers (a char converts) and the code-point readers share one definition;
// nothing outside ASCII is ever a digit here.
#pragma once

namespace tarnwick {

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Value of one hexadecimal digit of either case, -1 for anything else.
constexpr int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

}  // namespace tarnwick
