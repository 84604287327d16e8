// Custom rules: an operator's expression over one element of a device's custom data, compiled at
// every rule load and evaluated for every position report.
//
//   auto compiled = compile_custom_alarm(rule.expr);            // rule load
//   auto outcome = evaluate_custom_alarm(**compiled, rule.index, position);   // custom check
//   // outcome->result: 0 no alarm, else the level in its low 8 bits; outcome->value: the element
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "expr/expression.hpp"
#include "position_data/position.hpp"

namespace tarnwick {

struct CompiledExpression {
    expr::Expression expression;
};

Result<std::shared_ptr<const CompiledExpression>> compile_custom_alarm(std::string_view text);

struct CustomAlarmResult {
    std::int64_t result;
    float value;  // element `index` of custom_data, NaN when the report has none
};

// Evaluates with the variables prev, curr (floats, NaN when missing), curr_ts and change_ts (ints,
// change_ts 0 when missing). The expression must give an int.
Result<CustomAlarmResult> evaluate_custom_alarm(const CompiledExpression& compiled, std::uint64_t index,
                                                const Position& position);

}  // namespace tarnwick
