// libFuzzer target: any text is compiled and, when it compiles, evaluated twice with the custom-rule
// variables. Neither step may crash, trip a sanitizer or give two different outcomes. The same text
// in parentheses is the same expression: it compiles too and evaluates to the same outcome.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "expr/expression.hpp"
#include "property.hpp"

namespace {

std::string outcome(const tarnwick::Result<tarnwick::expr::Value>& v) {
    return v.ok() ? tarnwick::expr::debug_text(*v) : "error: " + v.error().message;
}

bool over_work_limit(const tarnwick::Result<tarnwick::expr::Value>& v) {
    return !v.ok() && v.error().message.starts_with("The evaluation exceeds its work limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick::expr;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto compiled = Expression::compile(text);
    if (!compiled) return 0;
    const Variable variables[] = {
        {"prev", Value(36.599998474121094)},
        {"curr", Value(std::numeric_limits<double>::quiet_NaN())},
        {"curr_ts", Value(std::int64_t{1'736'150'400'000})},
        {"change_ts", Value(std::numeric_limits<std::int64_t>::min())},
    };
    auto first = compiled->evaluate(variables);
    auto second = compiled->evaluate(variables);
    tarnwick::fuzz::require(outcome(first) == outcome(second), "an expression evaluates alike every time");

    // The ")" goes on a line of its own so that a comment ending the text does not take it in. One
    // more level of nesting may pass the depth bound, and the longer text has a larger work limit.
    auto grouped = Expression::compile("(" + std::string(text) + "\n)");
    if (!grouped) {
        tarnwick::fuzz::require(grouped.error().message.starts_with("expression nested deeper than"),
                                "a text that compiles compiles in parentheses");
        return 0;
    }
    auto in_parentheses = grouped->evaluate(variables);
    if (over_work_limit(in_parentheses))
        tarnwick::fuzz::require(over_work_limit(first), "parentheses add no work");
    else if (!over_work_limit(first))
        tarnwick::fuzz::require(outcome(in_parentheses) == outcome(first), "parentheses change no outcome");
    return 0;
}
