// Decimal reading of query members, with checked arithmetic on the client's digits.
#include "http/query.hpp"

#include <limits>

#include "url/form_urlencoded.hpp"

namespace tarnwick::http {

namespace {

template <class N>
Result<N> parse_decimal(std::string_view text) {
    if (text.empty()) return Error("cannot parse integer from empty string");
    bool negative = false;
    if (text.front() == '+' || (std::numeric_limits<N>::is_signed && text.front() == '-')) {
        if (text.size() == 1) return Error("invalid digit found in string");
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    N value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        N digit = static_cast<N>(c - '0');
        if (__builtin_mul_overflow(value, N{10}, &value) ||
            (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)))
            return Error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    return value;
}

}  // namespace

Result<std::uint32_t> parse_query_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text); }

Result<std::int64_t> parse_query_i64(std::string_view text) { return parse_decimal<std::int64_t>(text); }

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw) {
    return url::parse_form_urlencoded(raw);
}

Response query_failure_answer(const Error& error) {
    return text_answer(400, "Failed to deserialize query string: " + error.chain());
}

}  // namespace tarnwick::http
