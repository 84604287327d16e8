// The error of a failed JSON read: its category, message, position and path kept apart, so that the
// HTTP layer can answer 400 (syntax, EOF) or 422 (data) and log lines get the full text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] ReadResult {
public:
    ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const ReadError& error() const& { assert(!ok()); return std::get<1>(v_); }
    ReadError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, ReadError> v_;
};

}  // namespace tarnwick::json
