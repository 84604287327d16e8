// UTF-8 decoding with replacement characters, and encoding.
#include "url/code_points.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace tarnwick::url {

std::u32string decode_utf8_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        ++i;
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        std::size_t need = 0;
        std::uint32_t cp = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) { need = 1; cp = lead & 0x1F; }
        else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2; cp = lead & 0x0F;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3; cp = lead & 0x07;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            out.push_back(0xFFFD);
            continue;
        }
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k) {
            if (i >= s.size()) { ok = false; break; }
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < lower || c > upper) { ok = false; break; }  // not consumed: starts anew
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (c & 0x3F);
            ++i;
        }
        out.push_back(ok ? cp : 0xFFFD);
    }
    return out;
}

std::string encode_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) append_utf8(out, cp);
    return out;
}

}  // namespace tarnwick::url
