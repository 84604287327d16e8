// Bytes written as text in the byte-exact tests.
#pragma once

#include <string>

namespace tarnwick::test {

// Lower-case hex pairs separated by spaces: "02 75 31".
inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace tarnwick::test
