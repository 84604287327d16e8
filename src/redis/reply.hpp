// Conversion of Redis replies to the types callers ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "redis/resp.hpp"

namespace tarnwick::redis {

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// A server error reply becomes an Error carrying the server's text; anything else is kept.
Result<resp::Value> checked_reply(resp::Value reply);

// nil: nothing; a string: its text; a number: its decimal text.
Result<std::optional<std::string>> reply_text(resp::Value reply);
// nil: nothing; an integer reply, or a string that is a decimal signed 64-bit integer.
Result<std::optional<std::int64_t>> reply_i64(resp::Value reply);
// A map (RESP3) or flat array of field, value (RESP2), in the order the server sent them.
Result<FieldValues> reply_pairs(resp::Value reply);

// Strict decimal: optional '-', digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);

template <class T>
Result<T> from_reply(resp::Value reply);
template <>
inline Result<resp::Value> from_reply<resp::Value>(resp::Value reply) {
    return checked_reply(std::move(reply));
}
template <>
inline Result<std::optional<std::string>> from_reply<std::optional<std::string>>(resp::Value reply) {
    return reply_text(std::move(reply));
}
template <>
inline Result<std::optional<std::int64_t>> from_reply<std::optional<std::int64_t>>(resp::Value reply) {
    return reply_i64(std::move(reply));
}
template <>
inline Result<FieldValues> from_reply<FieldValues>(resp::Value reply) {
    return reply_pairs(std::move(reply));
}

}  // namespace tarnwick::redis
