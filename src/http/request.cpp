// Header look-ups and the answer forms shared by every route.
#include "http/request.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwick::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> find(const std::vector<std::pair<std::string, std::string>>& list,
                                     std::string_view name, bool fold_case) {
    for (const auto& [k, v] : list)
        if (fold_case ? same_name(k, name) : k == name) return std::string_view(v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find(headers, name, true); }

std::optional<std::string_view> Request::param(std::string_view name) const { return find(params, name, false); }

void Response::set_header(std::string name, std::string value) {
    for (auto& [k, v] : headers)
        if (same_name(k, name)) {
            v = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find(headers, name, true); }

Response json_answer(unsigned status, std::string json) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(json);
    return r;
}

Response text_answer(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

Response empty_answer(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace tarnwick::http
