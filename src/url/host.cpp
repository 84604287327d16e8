// Host parsing: IPv4, IPv6, domain names and opaque hosts.
#include "url/host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "url/code_points.hpp"
#include "url/form_urlencoded.hpp"

namespace tarnwick::url {

namespace {

constexpr std::string_view INVALID_IPV4 = "invalid IPv4 address";
constexpr std::string_view INVALID_IPV6 = "invalid IPv6 address";
constexpr std::string_view INVALID_IDN = "invalid international domain name";
constexpr std::string_view INVALID_DOMAIN_CHAR = "invalid domain character";

// Characters no host may contain, opaque or not. parse_host checks opaque input byte by byte
// against this set.
bool forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Adds every C0 control, '%' and DEL. It is checked on the ASCII output of domain_to_ascii, after
// escapes were decoded, so a '%' left there is refused.
bool forbidden_domain_code_point(char32_t c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------

// nullopt on failure; values above 2^32 saturate (they fail the range test anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part, as in "1..2", is not a number. parse_ipv4 drops one trailing empty part
    // before calling this.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x"/"0X" selects hex and a leading zero selects octal. A lone "0" stays decimal because
    // both tests need two characters. "0x" alone leaves nothing to read and gives 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        const int d = hex_value(static_cast<unsigned char>(c));
        // hex_value accepts all hex digits, so a digit at or above the radix fails the part.
        // Examples are '8' in octal or 'a' in decimal.
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Clamping to 2^32 keeps long digit strings from overflowing, and every range test in
        // parse_ipv4 still rejects the value.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

// Always yields at least one part. "a..b" yields "a", "", "b", and a trailing dot yields a
// trailing empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored; then the last label
// must be all decimal digits or a number parse_ipv4_number accepts. "example.0x1f" counts;
// "example.com" does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // A domain that is only "" has one empty part and is not numeric.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    // One trailing dot is allowed, so "1.2.3.4." reads as four parts. A second trailing dot leaves
    // an empty part that fails as a number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Error(std::string(INVALID_IPV4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return Error(std::string(INVALID_IPV4));
        numbers.push_back(*n);
    }
    // Every number but the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Error(std::string(INVALID_IPV4));
    }
    // The last number fills the bytes the others left: all four when it stands alone.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return Error(std::string(INVALID_IPV4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    // Written as four decimal bytes, most significant first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view s) {
    // Reads the text inside the brackets into eight 16-bit pieces. piece counts the pieces filled,
    // and compress records where "::" stood. All failures share one error text.
    const Error failure{std::string(INVALID_IPV6)};
    std::array<std::uint32_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < s.size() ? static_cast<unsigned char>(s[p]) : -1; };

    // A leading ':' must be the start of "::", which marks compression before any piece is read.
    if (c() == ':') {
        if (s.size() < 2 || s[1] != ':') return failure;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (c() != -1) {
        if (piece == 8) return failure;
        // A ':' at the start of a piece is the second colon of "::". A second "::" in one address
        // fails.
        if (c() == ':') {
            if (compress) return failure;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        // At most four hex digits per piece. A fifth digit stays unread and then fails the ':' or
        // end-of-input test below.
        while (length < 4 && c() != -1 && hex_value(static_cast<char32_t>(c())) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char32_t>(c())));
            ++p;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return failure;
            p -= length;
            if (piece > 6) return failure;
            int numbers_seen = 0;
            while (c() != -1) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return failure;
                    }
                }
                if (c() == -1 || !is_digit(static_cast<char32_t>(c()))) return failure;
                while (c() != -1 && is_digit(static_cast<char32_t>(c()))) {
                    const auto number = static_cast<std::uint32_t>(c() - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return failure;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return failure;
                    ++p;
                }
                // Two decimal numbers fill one piece, high byte first. piece advances after the
                // second and the fourth.
                address.at(piece) = address.at(piece) * 0x100 + *ipv4_piece;
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure;
            break;
        }
        // A ':' after a piece must be followed by more input, so an address ending in a single ':'
        // fails.
        if (c() == ':') {
            ++p;
            if (c() == -1) return failure;
        } else if (c() != -1) {
            return failure;
        }
        address.at(piece) = value;
        ++piece;
    }
    // Pieces read after "::" move to the end. For "1::2": piece 0 = 1, compress = 2, piece 2 = 2
    // and piece = 3. One swap exchanges address[7] and address[2], giving 1,0,0,0,0,0,0,2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address.at(piece), address.at(*compress + swaps - 1));
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure;
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> zero_run;
    // best starts at 1, so only runs of two or more zero pieces qualify. The strict '>' keeps the
    // first of equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address.at(j) == 0) ++j;
        if (j - i > best) {
            best = j - i;
            zero_run = i;
        }
        // Skips a whole zero run at once, or steps one piece past a non-zero one.
        i = j == i ? i + 1 : j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    // Pieces are lower-case hex without leading zeros. The compressed run writes "::" at the
    // start, or one ':' after the previous piece's own ':'. For example, 1,0,0,0,0,0,0,2 becomes
    // "[1::2]".
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address.at(i) == 0) continue;
        ignore_zero = false;
        if (zero_run == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        std::uint32_t v = address.at(i);
        do {
            hex.insert(hex.begin(), HEX[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- International domain names ---------------------------------------------------------

constexpr std::uint32_t PUNY_BASE = 36, PUNY_TMIN = 1, PUNY_TMAX = 26, PUNY_SKEW = 38, PUNY_DAMP = 700,
                        PUNY_INITIAL_BIAS = 72, PUNY_INITIAL_N = 128;

// The first delta is divided by DAMP and later ones by 2, then increased by delta divided by the
// number of code points so far. The loop counts base steps until delta is at most (35*26)/2 = 455.
std::uint32_t puny_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / PUNY_DAMP : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((PUNY_BASE - PUNY_TMIN) * PUNY_TMAX) / 2) {
        delta /= PUNY_BASE - PUNY_TMIN;
        k += PUNY_BASE;
    }
    return k + (PUNY_BASE - PUNY_TMIN + 1) * delta / (delta + PUNY_SKEW);
}

// Digit values 0-25 map to 'a'-'z' and 26-35 to '0'-'9'.
char puny_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// ASCII code points are copied first, followed by '-' only if there were any. The remaining code
// points are then encoded in ascending order as variable-length deltas. nullopt means delta would
// overflow 32 bits.
std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out.push_back('-');
    std::uint32_t n = PUNY_INITIAL_N, delta = 0, bias = PUNY_INITIAL_BIAS;
    const auto total = static_cast<std::uint32_t>(input.size());
    while (handled < total) {
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Moving n up to the next smallest code point m costs (m - n) once for each insertion
        // position, which is handled + 1.
        const std::uint64_t grow = static_cast<std::uint64_t>(m - n) * (handled + 1);
        if (grow > 0xFFFFFFFFull - delta) return std::nullopt;
        delta += static_cast<std::uint32_t>(grow);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = PUNY_BASE;; k += PUNY_BASE) {
                    // The threshold t is k - bias clamped to the range [1, 26].
                    const std::uint32_t t = k <= bias ? PUNY_TMIN : (k >= bias + PUNY_TMAX ? PUNY_TMAX : k - bias);
                    if (q < t) break;
                    out.push_back(puny_digit(t + (q - t) % (PUNY_BASE - t)));
                    q = (q - t) / (PUNY_BASE - t);
                }
                out.push_back(puny_digit(q));
                bias = puny_adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

// Everything before the last '-' is literal ASCII; with no '-' all input is digits. Each run of
// digits decodes to an insertion index and a code point.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    const auto dash = input.rfind('-');
    if (dash != std::string_view::npos) {
        for (char c : input.substr(0, dash)) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            out.push_back(static_cast<unsigned char>(c));
        }
        input.remove_prefix(dash + 1);
    }
    std::uint32_t n = PUNY_INITIAL_N, i = 0, bias = PUNY_INITIAL_BIAS;
    std::size_t p = 0;
    while (p < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = PUNY_BASE;; k += PUNY_BASE) {
            if (p >= input.size()) return std::nullopt;
            const char c = input[p++];
            std::uint32_t digit;
            if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
            else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
            else return std::nullopt;
            // Checks that i + digit * w stays within 32 bits before computing it, and the check
            // below does the same for the next weight.
            if (digit > (0xFFFFFFFFu - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = k <= bias ? PUNY_TMIN : (k >= bias + PUNY_TMAX ? PUNY_TMAX : k - bias);
            if (digit < t) break;
            if (w > 0xFFFFFFFFu / (PUNY_BASE - t)) return std::nullopt;
            w *= PUNY_BASE - t;
        }
        const auto len = static_cast<std::uint32_t>(out.size() + 1);
        bias = puny_adapt(i - old_i, len, old_i == 0);
        // n advances by the number of full passes over the len insertion positions, and i becomes
        // the position. Values above U+10FFFF and surrogates fail.
        if (i / len > 0x10FFFFu - n) return std::nullopt;
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, n);
        ++i;
    }
    return out;
}

// Matches "xn--" in any letter case, on code points.
bool starts_with_xn(std::u32string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// The mapping step for the characters that hosts in practice carry: ASCII and full-width
// letters fold to lower case, the ideographic full stops become '.', invisible characters
// vanish, and characters that can never appear in a name fail. Other scripts pass unchanged.
enum class Mapped { keep, drop, fail };

// Maps c in place. Full-width forms U+FF01-FF5E lose 0xFEE0, so U+FF21 becomes 'A' and then 'a'.
// Latin-1 capitals (except the multiplication sign at 0xD7), Greek U+0391-03A9 (except 0x3A2) and
// Cyrillic U+0410-042F shift by 0x20, and U+0400-040F shift by 0x50. No-break space becomes a
// space, which the domain check refuses later.
Mapped map_code_point(char32_t& c) {
    if (c >= 'A' && c <= 'Z') {
        c += 0x20;
    } else if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
        c = '.';
    } else if (c >= 0xFF01 && c <= 0xFF5E) {
        c -= 0xFEE0;
        if (c >= 'A' && c <= 'Z') c += 0x20;
    } else if (c == 0xAD || c == 0x34F || c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0x180B && c <= 0x180D) ||
               (c >= 0xFE00 && c <= 0xFE0F)) {
        return Mapped::drop;
    } else if (c == 0xA0) {
        c = ' ';
    } else if ((c >= 0x80 && c < 0xA0) || c == 0xFFFD || c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return Mapped::fail;
    } else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
               (c >= 0x410 && c <= 0x42F)) {
        c += 0x20;
    } else if (c >= 0x400 && c <= 0x40F) {
        c += 0x50;
    }
    return Mapped::keep;
}

// Maps every code point, then walks the labels split at '.'. ASCII labels are copied and other
// labels are punycode-encoded behind "xn--". Existing "xn--" labels are validated by decoding
// them. An empty result fails, but empty labels as in "a..b" pass.
Result<std::string> domain_to_ascii(std::u32string_view domain) {
    const Error failure{std::string(INVALID_IDN)};
    std::u32string mapped;
    for (char32_t c : domain) {
        switch (map_code_point(c)) {
            case Mapped::keep: mapped.push_back(c); break;
            case Mapped::drop: break;
            case Mapped::fail: return failure;
        }
    }
    std::string out;
    std::u32string_view rest = mapped;
    while (true) {
        const auto dot = rest.find(U'.');
        const std::u32string_view label = rest.substr(0, dot);
        bool label_ascii = true;
        for (char32_t c : label) label_ascii = label_ascii && c < 0x80;
        if (starts_with_xn(label)) {
            if (!label_ascii) return failure;
            const std::string text = encode_utf8(label);
            const auto decoded = punycode_decode(std::string_view(text).substr(4));
            // A bare "xn--", or digits that do not decode, fails.
            if (!decoded || decoded->empty()) return failure;
            // The decoded name must be one that mapping would have produced unchanged.
            bool decoded_ascii = true;
            for (char32_t c : *decoded) {
                decoded_ascii = decoded_ascii && c < 0x80;
                char32_t mapped_c = c;
                if (map_code_point(mapped_c) != Mapped::keep || mapped_c != c || c == '.') return failure;
            }
            // An "xn--" label that decodes to pure ASCII fails, since encoding never produces one.
            if (decoded_ascii) return failure;
            out += text;
        } else if (label_ascii) {
            out += encode_utf8(label);
        } else {
            const auto encoded = punycode_encode(label);
            if (!encoded) return failure;
            out += "xn--";
            out += *encoded;
        }
        // A trailing '.' leaves a final empty label, so the output keeps that dot.
        if (dot == std::u32string_view::npos) break;
        out.push_back('.');
        rest.remove_prefix(dot + 1);
    }
    if (out.empty()) return failure;
    return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool opaque) {
    // Bracketed input is IPv6 only; "[" alone or a missing ']' fails.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Error(std::string(INVALID_IPV6));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Opaque hosts are neither decoded nor mapped. Forbidden characters fail, and every byte
    // outside printable ASCII, UTF-8 bytes included, becomes upper-case %XX. A '%' is kept as
    // written.
    if (opaque) {
        for (char c : input) {
            if (forbidden_host_code_point(static_cast<unsigned char>(c)))
                return Error(std::string(INVALID_DOMAIN_CHAR));
        }
        std::string out;
        static constexpr char HEX[] = "0123456789ABCDEF";
        for (char ch : input) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c > 0x7E) {
                out.push_back('%');
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
        return out;
    }
    // Escapes are decoded before mapping, so "%41" reaches the result as 'a'. Bytes that are not
    // UTF-8 become U+FFFD, which mapping rejects.
    auto ascii = domain_to_ascii(decode_utf8_lossy(percent_decode(input)));
    if (!ascii.ok()) return ascii;
    for (char c : *ascii) {
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return Error(std::string(INVALID_DOMAIN_CHAR));
    }
    // A domain whose last label looks numeric must be a valid IPv4 address. So "example.123" fails
    // instead of being kept as a name.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace tarnwick::url
