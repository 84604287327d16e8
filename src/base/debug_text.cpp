// Quoted debug form of byte strings for log lines.
#include "base/debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tarnwick {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or the length of the maximal invalid
// prefix (at least 1) as a negative number, so that each invalid sequence yields one U+FFFD.
int utf8_sequence(std::string_view s) {
    auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) need = 1;
    else if (b0 == 0xe0) { need = 2; lo = 0xa0; }
    else if (b0 >= 0xe1 && b0 <= 0xec) need = 2;
    else if (b0 == 0xed) { need = 2; hi = 0x9f; }
    else if (b0 >= 0xee && b0 <= 0xef) need = 2;
    else if (b0 == 0xf0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xf1 && b0 <= 0xf3) need = 3;
    else if (b0 == 0xf4) { need = 3; hi = 0x8f; }
    else return -1;
    for (int i = 1; i <= need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        auto b = static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return -i;
    }
    return need + 1;
}

}  // namespace

std::string debug_quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n < 0) {
            out.append("\xef\xbf\xbd");
            bytes.remove_prefix(static_cast<std::size_t>(-n));
            continue;
        }
        if (n > 1) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        char c = bytes.front();
        bytes.remove_prefix(1);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c))));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarnwick
