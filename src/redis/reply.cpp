// Reply conversions shared by run_command and the hash operations.
#include "redis/reply.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tarnwick::redis {

// Only an error reply is turned into an Error; nil, arrays, maps and every other type pass through
// unchanged for the caller to inspect.
Result<resp::Value> checked_reply(resp::Value reply) {
    if (reply.is_error()) return Error(reply.text);
    return reply;
}

Result<std::optional<std::string>> reply_text(resp::Value reply) {
    switch (reply.type) {
        case resp::Type::error: return Error(std::move(reply.text));
        // A nil reply succeeds with an empty optional, so a caller can tell a missing field from a
        // failed command.
        case resp::Type::null: return std::optional<std::string>();
        case resp::Type::simple_string:
        case resp::Type::bulk_string:
        case resp::Type::double_number:
        case resp::Type::big_number: return std::optional<std::string>(std::move(reply.text));
        // An integer reply is given as its decimal text, so integer -7 reads as "-7".
        case resp::Type::integer: return std::optional<std::string>(std::to_string(reply.integer));
        // Arrays, sets, maps and booleans have no single text and fall through to an error naming
        // the reply.
        default: break;
    }
    return Error(fmt::format("unexpected Redis reply {} where a text was expected", resp::describe(reply)));
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    // An empty text and a leading '+' both read as not a number, so "" and "+5" give nothing.
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Out-of-range text and trailing bytes both give nothing: in "12a" parsing stops at 'a', and
    // "9223372036854775808" is out of range.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

Result<std::optional<std::int64_t>> reply_i64(resp::Value reply) {
    // An integer reply is taken as it is, without going through text.
    if (reply.type == resp::Type::integer) return std::optional<std::int64_t>(reply.integer);
    auto text = reply_text(std::move(reply));
    if (!text) return std::move(text).error();
    // Nil stays an empty optional rather than an error.
    if (!*text) return std::optional<std::int64_t>();
    auto v = parse_i64(**text);
    if (!v) return Error(fmt::format("Redis value `{}` is not a decimal integer", **text));
    return std::optional<std::int64_t>(*v);
}

Result<FieldValues> reply_pairs(resp::Value reply) {
    if (reply.is_error()) return Error(std::move(reply.text));
    // A nil reply reads as an empty hash.
    if (reply.is_null()) return FieldValues();
    // An odd element count cannot be split into field, value pairs, so it is rejected along with
    // any other reply type.
    if ((reply.type != resp::Type::map && reply.type != resp::Type::array) || reply.elements.size() % 2 != 0)
        return Error(
            fmt::format("unexpected Redis reply {} where field-value pairs were expected", resp::describe(reply)));
    FieldValues out;
    out.reserve(reply.elements.size() / 2);
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        auto field = reply_text(std::move(reply.elements[i]));
        auto value = reply_text(std::move(reply.elements[i + 1]));
        // Field and value are both converted before either is checked; a nil among them becomes an
        // empty string.
        if (!field) return std::move(field).error();
        if (!value) return std::move(value).error();
        // Moved, not copied: a whole hash is megabytes of values.
        out.emplace_back(std::move(*field).value_or(""), std::move(*value).value_or(""));
    }
    return out;
}

}  // namespace tarnwick::redis
