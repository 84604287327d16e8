// LZ4 frame encoding and decoding with liblz4's frame API.
#include "clickhouse/compression.hpp"

#include <lz4frame.h>

#include <memory>

#include <fmt/format.h>

namespace tarnwick::clickhouse {

std::string lz4_compress(std::string_view data) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
    std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    // Only a too small destination makes the call fail, and the bound rules that out.
    if (LZ4F_isError(n)) return {};
    out.resize(n);
    return out;
}

Result<std::string> lz4_decompress(std::string_view data, std::size_t max_size) {
    if (data.empty()) return std::string();  // an answer without a body carries no frame
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
        return Error("cannot create an LZ4 decompression context");
    std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, &LZ4F_freeDecompressionContext);

    std::string out;
    char chunk[64 * 1024];
    const char* src = data.data();
    std::size_t left = data.size();
    std::size_t hint = 1;  // 0 once a frame has ended
    while (left > 0) {
        std::size_t dst_size = sizeof(chunk);
        std::size_t src_size = left;
        hint = LZ4F_decompress(ctx.get(), chunk, &dst_size, src, &src_size, nullptr);
        if (LZ4F_isError(hint)) return Error(fmt::format("damaged LZ4 data: {}", LZ4F_getErrorName(hint)));
        if (dst_size > max_size - out.size()) return Error(fmt::format("answer larger than {} bytes", max_size));
        out.append(chunk, dst_size);
        src += src_size;
        left -= src_size;
        if (src_size == 0 && dst_size == 0) return Error("damaged LZ4 data: no progress");
    }
    // The context may still hold decoded bytes that did not fit in the last chunk.
    while (hint != 0) {
        std::size_t dst_size = sizeof(chunk);
        std::size_t src_size = 0;
        hint = LZ4F_decompress(ctx.get(), chunk, &dst_size, src, &src_size, nullptr);
        if (LZ4F_isError(hint)) return Error(fmt::format("damaged LZ4 data: {}", LZ4F_getErrorName(hint)));
        if (dst_size == 0) return Error("LZ4 data ends inside a frame");
        if (dst_size > max_size - out.size()) return Error(fmt::format("answer larger than {} bytes", max_size));
        out.append(chunk, dst_size);
    }
    return out;
}

}  // namespace tarnwick::clickhouse
