// libFuzzer target: any text is compiled and, when it compiles, evaluated twice with the custom-rule
// variables. Neither step may crash, trip a sanitizer or give two different outcomes.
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
    return 0;
}
