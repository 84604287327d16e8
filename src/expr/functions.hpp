// The built-in functions of the expression language.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "expr/value.hpp"

namespace tarnwick::expr {

// A function's argument without copying it: one value, or the elements of a tuple (several
// arguments written in a call form one tuple).
struct Args {
    const Value* single = nullptr;  // null when the argument is a tuple
    std::span<const Value> items;   // the tuple's elements

    bool is_tuple() const { return single == nullptr; }
    Value to_value() const;
};

using BuiltIn = Result<Value> (*)(const Args&);

// Index of the built-in with this name, -1 when there is none.
std::int32_t find_function(std::string_view name);
BuiltIn function_at(std::int32_t index);

}  // namespace tarnwick::expr
