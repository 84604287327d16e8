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

// The text a gateway envelope [{"cmd":65535,"data":"<hex>","ver":"v2.0"}] carries.
inline std::string unhex_envelope(const std::string& envelope) {
    const std::string key = R"("data":")";
    auto from = envelope.find(key);
    if (from == std::string::npos) return "";
    from += key.size();
    std::string out;
    for (auto i = from; i + 1 < envelope.size() && envelope[i] != '"'; i += 2)
        out.push_back(static_cast<char>(std::stoi(envelope.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace tarnwick::test
