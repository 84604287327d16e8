// Entry points of the JSON layer: read a value from text, write it compactly, convert it to a value
// tree, print its debug text. T is any type with a codec: records and enumerations declared as in
// json/fields.hpp, std::vector, std::optional, std::array/std::pair/std::tuple (fixed-size tuples),
// std::string, unsigned integers, std::int64_t, float, double and Value. Include this header in the
// .cpp files that read or write; headers that only declare records need json/fields.hpp.
//
//   auto rules = json::from_json<std::vector<Alarm>>(body, {.track_path = true, .stop_after_value = true});
//   if (!rules) return rules.error().category == json::Category::data ? 422 : 400;  // text(): full message
//   std::string text = json::to_json(*rules);
#pragma once

#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/error.hpp"

namespace tarnwick::json {

// A text holding exactly one value (or, with stop_after_value, beginning with one).
template <class T, class C = Auto>
ReadResult<T> from_json(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T value{};
    if (!Codec<C, T>::read(r, value) || !r.finish()) return r.take_error();
    return value;
}

template <class T>
void append_json(std::string& out, const T& value) {
    Codec<Auto, T>::write(out, value);
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    append_json(out, value);
    return out;
}

template <class T>
Value to_value(const T& value) {
    return Codec<Auto, T>::to_value(value);
}

template <class T>
std::string debug_text(const T& value) {
    std::string out;
    Codec<Auto, T>::debug(out, value);
    return out;
}

}  // namespace tarnwick::json
