// Request bodies read with the service's JSON reader: path-tracking, and only the first complete
// value is read (what follows it is ignored, as clients of the API expect).
#pragma once

#include <string_view>
#include <utility>

#include "http/extract.hpp"
#include "json/json.hpp"

namespace tarnwick::http {

template <class T>
JsonRead<T> read_json_value(std::string_view text) {
    auto got = json::from_json<T>(text, {.track_path = true, .stop_after_value = true});
    if (!got.ok()) {
        auto kind =
            got.error().category == json::Category::data ? JsonReadFailure::Kind::shape : JsonReadFailure::Kind::syntax;
        return JsonReadFailure{kind, got.error().text()};
    }
    return std::move(*got);
}

// The body as T, or the 415 / 413 / 400 / 422 refusal.
template <class T>
Extracted<T> json_body(const Request& req) {
    return json_body<T>(req, [](std::string_view text) { return read_json_value<T>(text); });
}

}  // namespace tarnwick::http
