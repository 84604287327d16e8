// UTF-8 decoding with replacement characters, and encoding.
#include "url/code_points.hpp"

#include "base/utf8.hpp"

namespace tarnwick::url {

std::u32string decode_utf8_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    // Each step yields one code point, or U+FFFD when step.valid is false, and moves on by
    // step.length bytes. The loop ends only because that length is never zero.
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = decode_utf8(s.substr(i));
        out.push_back(step.valid ? step.cp : 0xFFFD);
        i += step.length;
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
