// The built-in functions of the expression language, and the work bound that one evaluation shares
// with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "expr/value.hpp"

namespace tarnwick::expr {

// The work of one evaluation that the size of the text does not bound by itself: bytes written
// into new strings (each nesting level may rewrite a string, and quoting can double it) and the
// steps of a float remainder across a wide exponent gap. Everything else an evaluation does is
// proportional to the number of nodes and the size of the constants (a number is written as text
// at most once per node that made it). The steps that cost more than writing a byte count as
// several units, so that a unit stays near the cost of a byte.
inline constexpr std::size_t CASE_MAP_UNITS = 4;  // a character outside ASCII, through the locale's table
inline constexpr std::size_t REMAINDER_STEP_UNITS = 3;

class Budget {
public:
    explicit Budget(std::size_t units) : limit_(units), left_(units) {}

    // Takes `units` from what is left; an error once the limit is passed.
    Result<void> spend(std::size_t units);
    std::size_t left() const { return left_; }

private:
    std::size_t limit_;
    std::size_t left_;
};

// A function's argument, owned by the caller, which the function may take over (a chosen branch,
// a string it changes in place): one value, or the elements of a tuple (several arguments written
// in a call form one tuple).
struct Args {
    Value* single = nullptr;  // null when the argument is a tuple
    std::span<Value> items;   // the tuple's elements

    bool is_tuple() const { return single == nullptr; }
};

using BuiltIn = Result<Value> (*)(Args&, Budget&);

// Index of the built-in with this name, -1 when there is none.
std::int32_t find_function(std::string_view name);
BuiltIn function_at(std::int32_t index);

}  // namespace tarnwick::expr
