// Body and path refusals. The checks run in the order clients see them: content type, size,
// readability, then the JSON reader.
#include "http/extract.hpp"

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "url/form_urlencoded.hpp"

namespace tarnwick::http {

namespace {

// Only spaces and tabs are trimmed, which covers the white space around a media type.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The characters accepted in a media type's type and subtype.
bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // Examples: "Application/JSON; charset=utf-8" gives "application"/"json", which is accepted.
    // "application/vnd.api+json" is accepted through the suffix, while "application/+json"
    // (subtype of only 5 bytes) and "text/json" are refused.
    auto essence = trim(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = lower(essence.substr(0, slash));
    auto subtype = lower(essence.substr(slash + 1));
    if (type.empty() || subtype.empty()) return false;
    if (!std::all_of(type.begin(), type.end(), token_char) || !std::all_of(subtype.begin(), subtype.end(), token_char))
        return false;
    if (type != "application") return false;
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The order fixes which refusal a client sees: a missing or wrong content type gives 415 even when
// the body is also too large or unreadable.
std::optional<Response> json_body_precheck(const Request& req) {
    auto ct = req.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        return text_answer(415, "Expected request with `Content-Type: application/json`");
    if (req.body_too_large) return text_answer(413, "Failed to buffer the request body: length limit exceeded");
    if (req.body_error) return text_answer(400, "Failed to buffer the request body: " + *req.body_error);
    return std::nullopt;
}

Response json_failure_answer(const JsonReadFailure& failure) {
    if (failure.kind == JsonReadFailure::Kind::syntax)
        return text_answer(400, "Failed to parse the request body as JSON: " + failure.message);
    return text_answer(422, "Failed to deserialize the JSON body into the target type: " + failure.message);
}

// An absent parameter decodes as an empty string and is returned as such.
Extracted<std::string> path_param(const Request& req, std::string_view name) {
    auto raw = req.param(name);
    std::string decoded = url::percent_decode(raw.value_or(""));
    // Checked after decoding, because escapes such as %FF can produce bytes that are not UTF-8.
    if (!valid_utf8(decoded)) return text_answer(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`");
    return decoded;
}

}  // namespace tarnwick::http
