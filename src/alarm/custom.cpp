// Compilation and evaluation of custom rules over a device's Position.
#include "alarm/custom.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tarnwick {

// Compiles the operator's text once per rule load and passes a compile error through unchanged;
// the result is shared and const, so every evaluation for every report reads the same expression.
Result<std::shared_ptr<const CompiledExpression>> compile_custom_alarm(std::string_view text) {
    auto compiled = expr::Expression::compile(text);
    if (!compiled) return std::move(compiled).error();
    return std::shared_ptr<const CompiledExpression>(
        std::make_shared<const CompiledExpression>(CompiledExpression{std::move(*compiled)}));
}

namespace {

// The element at `index`, or null when the list is too short; the bound is checked before the
// narrowing cast, so an index past the end yields null instead of reaching out of range.
template <class T>
const T* element(const std::vector<T>& list, std::uint64_t index) {
    return index < list.size() ? &list[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace

Result<CustomAlarmResult> evaluate_custom_alarm(const CompiledExpression& compiled, std::uint64_t index,
                                                const Position& position) {
    // A missing float element becomes NaN. For example, index 3 on a report with two custom values
    // gives prev and curr NaN, while change_ts falls back to 0.
    constexpr float MISSING = std::numeric_limits<float>::quiet_NaN();
    const float* prev = element(position.prev_custom_data, index);
    const float* curr = element(position.custom_data, index);
    const std::int64_t* change_ts = element(position.custom_data_change_ts, index);
    const float curr_value = curr != nullptr ? *curr : MISSING;

    const std::array<expr::Variable, 4> variables{{
        {"prev", expr::Value(static_cast<double>(prev != nullptr ? *prev : MISSING))},
        {"curr", expr::Value(static_cast<double>(curr_value))},
        {"curr_ts", expr::Value(position.ts)},
        {"change_ts", expr::Value(change_ts != nullptr ? *change_ts : std::int64_t{0})},
    }};
    auto value = compiled.expression.evaluate(variables);
    if (!value) return std::move(value).error();
    // Only an Int result is accepted, and any other value fails with its debug text.
    if (!value->is_int()) return Error(fmt::format("Expected a Value::Int, but got {}.", expr::debug_text(*value)));
    // curr_value goes back with the result, NaN when the report lacks the element.
    return CustomAlarmResult{value->as_int(), curr_value};
}

}  // namespace tarnwick
