// LZ4 frames of the HTTP interface's "lz4" content encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::clickhouse {

std::string lz4_compress(std::string_view data);

// Decodes one or more concatenated LZ4 frames; fails on damaged input, on input that ends
// inside a frame and when the output would exceed `max_size` bytes.
Result<std::string> lz4_decompress(std::string_view data, std::size_t max_size);

}  // namespace tarnwick::clickhouse
