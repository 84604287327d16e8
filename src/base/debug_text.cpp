// Quoted debug form of byte strings for log lines.
#include "base/debug_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tarnwick {

std::string debug_quoted(std::string_view bytes) {
    std::string out;
    // Room for unescaped text plus the two quotes; escapes and replacements grow the string past
    // it.
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        if (!step.valid) {
            // The UTF-8 encoding of U+FFFD; the whole invalid step is dropped after it.
            out.append("\xef\xbf\xbd");
            bytes.remove_prefix(step.length);
            continue;
        }
        if (step.length > 1) {
            out.append(bytes.substr(0, step.length));
            bytes.remove_prefix(step.length);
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
                else out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarnwick
