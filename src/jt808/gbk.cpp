// The GBK encoder over the C library's GB18030 converter, asked one character at a time: only its
// two-byte answers are GBK.
#include "jt808/gbk.hpp"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "url/code_points.hpp"

namespace tarnwick::jt808 {
namespace {

constexpr const char* LOG = "tarnwick::jt808";
constexpr char32_t EURO_SIGN = 0x20AC;
// GB18030 gives this private-use character the two bytes A3 A0; GBK has no character for it.
constexpr char32_t UNMAPPED_PRIVATE_USE = 0xE5E5;

// A conversion descriptor carries state and must not be used by two threads at once, so every
// thread opens its own on first use and keeps it until the thread ends.
class Converter {
public:
    Converter() : cd_(iconv_open("GB18030", "UTF-32LE")) {
        if (!usable()) {
            static std::once_flag reported;
            std::call_once(reported,
                           [] { LOG_ERROR(LOG, "GB18030 converter unavailable; device texts keep only ASCII"); });
        }
    }
    ~Converter() {
        if (usable()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // The character's GB18030 code when it is two bytes long.
    std::optional<std::array<char, 2>> two_byte_code(char32_t cp) {
        if (!usable()) return std::nullopt;
        const auto v = static_cast<std::uint32_t>(cp);
        char in[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                      static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
        char out[8];
        char* in_ptr = in;
        char* out_ptr = out;
        std::size_t in_left = sizeof in;
        std::size_t out_left = sizeof out;
        const std::size_t rc = iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
        if (rc == static_cast<std::size_t>(-1)) {
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
            return std::nullopt;
        }
        if (sizeof out - out_left != 2) return std::nullopt;
        return std::array<char, 2>{out[0], out[1]};
    }

private:
    bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t cd_;
};

Converter& thread_converter() {
    thread_local Converter converter;
    return converter;
}

}  // namespace

std::string encode_gbk(std::string_view utf8, std::size_t max_bytes) {
    std::string out;
    out.reserve(utf8.size() < max_bytes ? utf8.size() : max_bytes);
    auto fits = [&](std::size_t n) { return out.size() <= max_bytes && max_bytes - out.size() >= n; };
    for (char32_t cp : url::decode_utf8_lossy(utf8)) {
        if (cp < 0x80) {
            if (!fits(1)) break;
            out.push_back(static_cast<char>(cp));
        } else if (cp == EURO_SIGN) {
            if (!fits(1)) break;
            out.push_back('\x80');
        } else if (auto code = cp == UNMAPPED_PRIVATE_USE ? std::nullopt : thread_converter().two_byte_code(cp)) {
            if (!fits(2)) break;
            out.append(code->data(), 2);
        } else {
            if (!fits(1)) break;
            out.push_back('?');
        }
    }
    return out;
}

}  // namespace tarnwick::jt808
