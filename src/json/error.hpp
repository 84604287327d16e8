// The error of a failed JSON read: its category, message, position and path kept apart, so that the
// HTTP layer can answer 400 (syntax, EOF) or 422 (data) and log lines get the full text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace tarnwick::json {

enum class Category : std::uint8_t { syntax, eof, data };

struct ReadError {
    Category category = Category::syntax;
    std::string message;  // "missing field `id`"
    std::string path;     // "[0].data.Individual" or empty
    std::size_t line = 0;
    std::size_t column = 0;

    // "[0].level: invalid value: integer `256`, expected u8 at line 1 column 14"
    std::string text() const;
    Error to_error() const { return Error(text()); }
};

template <class T>
using ReadResult = Result<T, ReadError>;

}  // namespace tarnwick::json
