// What a route handler gets and gives: the request as read, the answer to write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::http {

// Body bytes that may exceed this are refused; they are never held beyond it.
inline constexpr std::size_t BODY_LIMIT = 2'097'152;

struct Request {
    std::string method;                // as sent, e.g. "GET"
    std::string target;                // the request-target as sent
    std::string path;                  // raw (still percent-encoded) path
    std::optional<std::string> query;  // raw text after '?', when there is one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                                         // complete only when neither flag below is set
    bool body_too_large = false;                              // more than BODY_LIMIT bytes were sent
    std::optional<std::string> body_error;                    // the body could not be read to its end
    std::vector<std::pair<std::string, std::string>> params;  // raw path segments by name

    // First value of the header, name compared without letter case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Raw segment bound to `:name` in the route's path.
    std::optional<std::string_view> param(std::string_view name) const;
};

// Writes one piece of a streamed body; false when the client is gone.
using ChunkWriter = std::function<boost::asio::awaitable<bool>(std::string)>;

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set for a body produced over time (an event stream). It runs after the head has been sent,
    // inside the connection's task, and the body ends when it returns.
    std::function<boost::asio::awaitable<void>(ChunkWriter)> stream;

    void set_header(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// A JSON answer ("application/json").
Response json_answer(unsigned status, std::string json);
// A plain-text answer ("text/plain; charset=utf-8"), the form of every error text.
Response text_answer(unsigned status, std::string text);
// An answer with no body at all (204, or 500 with an empty body).
Response empty_answer(unsigned status);

}  // namespace tarnwick::http
