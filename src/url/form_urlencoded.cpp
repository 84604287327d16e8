// application/x-www-form-urlencoded reading and writing.
#include "url/form_urlencoded.hpp"

#include "base/ascii.hpp"
#include "url/code_points.hpp"

namespace tarnwick::url {

namespace {

// '+' becomes a space before escapes are decoded, so a literal plus must arrive as "%2B". The
// round trip through code points turns byte runs that are not UTF-8 into U+FFFD.
std::string decode_form_text(std::string_view text) {
    std::string plus_as_space(text);
    for (char& c : plus_as_space) {
        if (c == '+') c = ' ';
    }
    return encode_utf8(decode_utf8_lossy(percent_decode(plus_as_space)));
}

bool form_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

void append_form_text(std::string& out, std::string_view text) {
    // Hex digits are upper case. For example, '&' (0x26) is written "%26" and a space is written
    // '+'.
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out.push_back('+');
        } else if (form_safe(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
}

}  // namespace

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The size test guarantees two characters after '%'. For example, "%41" gives hi 4 and lo
        // 1, so 4*16+1 = 65 = 'A'. A trailing "%4" or a "%zz" is copied unchanged.
        if (input[i] == '%' && input.size() - i > 2) {
            const int hi = hex_value(input[i + 1]);
            const int lo = hex_value(input[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(input[i]);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        const auto amp = input.find('&');
        const std::string_view piece = input.substr(0, amp);
        // With no '&' left the input becomes empty, so this piece is the last. For "a&&b" the
        // empty middle piece is skipped and two pairs result.
        input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode_form_text(piece), std::string{});
        } else {
            pairs.emplace_back(decode_form_text(piece.substr(0, eq)), decode_form_text(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Every pair gets '=' even when its value is empty, so ("a", "") is written "a=" and reads
        // back as the same pair.
        if (!out.empty()) out.push_back('&');
        append_form_text(out, key);
        out.push_back('=');
        append_form_text(out, value);
    }
    return out;
}

}  // namespace tarnwick::url
