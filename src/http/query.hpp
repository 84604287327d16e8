// The query-string reader: form pairs into a record whose members are declared once, with the
// reasons clients see after "Failed to deserialize query string: ".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http/extract.hpp"

namespace tarnwick::http {

// One member of a query record. A plain number member is required; optional members may be
// absent. Declare them in the record's member order: a missing required member is named in
// that order.
template <class T>
struct QueryField {
    std::string_view name;
    std::variant<std::uint32_t T::*, std::optional<std::uint32_t> T::*, std::optional<std::int64_t> T::*,
                 std::optional<std::string> T::*>
        member;
};

// Decimal text as read for a number member: an optional '+' (and '-' for signed), then digits.
// Reasons: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
Result<std::uint32_t> parse_query_u32(std::string_view text);
Result<std::int64_t> parse_query_i64(std::string_view text);

// Decoded pairs of a raw query text (percent escapes, '+' as blank), in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw);

// Reads `raw` into T by `fields`: unknown keys are ignored, a known key given twice is refused
// with "duplicate field `key`", a missing required one with "missing field `key`"; the first
// refusal ends the reading.
template <class T>
Result<T> read_query(std::string_view raw, std::span<const QueryField<T>> fields) {
    T out{};
    std::vector<bool> seen(fields.size(), false);
    // Named references rather than a structured binding: clang before 16 cannot capture a binding.
    for (auto& pair : query_pairs(raw)) {
        const std::string& key = pair.first;
        std::string& value = pair.second;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != key) ++i;
        if (i == fields.size()) continue;
        if (seen[i]) return Error("duplicate field `" + key + "`");
        seen[i] = true;
        Result<void> stored = std::visit(
            [&](auto member) -> Result<void> {
                using M = std::remove_reference_t<decltype(out.*member)>;
                if constexpr (std::is_same_v<M, std::optional<std::string>>) {
                    out.*member = std::move(value);
                } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
                    auto n = parse_query_i64(value);
                    if (!n) return std::move(n).error();
                    out.*member = *n;
                } else {
                    auto n = parse_query_u32(value);
                    if (!n) return std::move(n).error();
                    out.*member = *n;
                }
                return {};
            },
            fields[i].member);
        if (!stored) return std::move(stored).error();
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && std::holds_alternative<std::uint32_t T::*>(fields[i].member))
            return Error("missing field `" + std::string(fields[i].name) + "`");
    return out;
}

Response query_failure_answer(const Error& error);

// The request's query string (none reads as empty) read as T, or the 400 answer
// "Failed to deserialize query string: " and the reason.
template <class T>
Extracted<T> query_string(const Request& req, std::span<const QueryField<T>> fields) {
    auto got = read_query<T>(req.query.value_or(""), fields);
    if (!got) return query_failure_answer(got.error());
    return std::move(*got);
}

}  // namespace tarnwick::http
