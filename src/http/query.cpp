// Decimal reading of query members, with checked arithmetic on the client's digits.
#include "http/query.hpp"

#include <limits>

#include "base/decimal.hpp"
#include "url/form_urlencoded.hpp"

namespace tarnwick::http {

namespace {

template <class N>
Result<N> parse_integer(std::string_view text) {
    if (text.empty()) return Error("cannot parse integer from empty string");
    bool negative = false;
    if (text.front() == '+' || (std::numeric_limits<N>::is_signed && text.front() == '-')) {
        if (text.size() == 1) return Error("invalid digit found in string");
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The most negative value has no positive counterpart: its magnitude is one past the maximum.
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<N>::max());
    const Decimal magnitude = parse_decimal(text, negative ? max + 1 : max);
    if (magnitude.fault == DecimalFault::not_a_digit) return Error("invalid digit found in string");
    if (magnitude.fault == DecimalFault::too_large)
        return Error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    return negative ? static_cast<N>(0 - magnitude.value) : static_cast<N>(magnitude.value);
}

}  // namespace

Result<std::uint32_t> parse_query_u32(std::string_view text) { return parse_integer<std::uint32_t>(text); }

Result<std::int64_t> parse_query_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw) {
    return url::parse_form_urlencoded(raw);
}

Response query_failure_answer(const Error& error) {
    return text_answer(400, "Failed to deserialize query string: " + error.chain());
}

}  // namespace tarnwick::http
