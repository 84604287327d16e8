// Reading a request's parts for a handler, with the fixed refusals clients rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/request.hpp"

namespace tarnwick::http {

// A value read from the request, or the answer that refuses the request.
template <class T>
class Extracted {
public:
    Extracted(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Extracted(Response refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    Response& refusal() { return std::get<1>(v_); }

private:
    std::variant<T, Response> v_;
};

// Why a JSON reader could not produce the target type from a body.
struct JsonReadFailure {
    enum class Kind { syntax, shape } kind;  // not well-formed JSON / JSON of the wrong shape
    std::string message;                     // a shape failure leads with the member's path
};

template <class T>
using JsonRead = std::variant<T, JsonReadFailure>;

// application/json with any parameters, or application/<anything>+json.
bool is_json_content_type(std::string_view value);

// The refusals that come before the body is parsed: 415 (no JSON content type), 413 (over
// BODY_LIMIT), 400 (the body could not be read).
std::optional<Response> json_body_precheck(const Request& req);

Response json_failure_answer(const JsonReadFailure& failure);

// The request's body read as T by `read` (string_view -> JsonRead<T>), or the refusal:
// 415, 413, 400 "Failed to parse the request body as JSON: …", 422 "Failed to deserialize the
// JSON body into the target type: …".
template <class T, class Read>
Extracted<T> json_body(const Request& req, Read&& read) {
    if (auto refusal = json_body_precheck(req)) return std::move(*refusal);
    JsonRead<T> got = read(std::string_view(req.body));
    if (auto* failure = std::get_if<JsonReadFailure>(&got)) return json_failure_answer(*failure);
    return std::move(std::get<0>(got));
}

// The percent-decoded path segment bound to `:name`; 400 "Invalid URL: Invalid UTF-8 in `name`"
// when the decoded bytes are not UTF-8.
Extracted<std::string> path_param(const Request& req, std::string_view name);

}  // namespace tarnwick::http
