// Evaluating a compiled tree: every child first, left to right (no short-circuit), then the
// operator. Integer arithmetic is checked; an overflow is an error, never a wrapped value.
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "expr/expression.hpp"
#include "expr/functions.hpp"

namespace tarnwick::expr {

namespace {

constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

Error arity_error(std::size_t expected, std::size_t got) {
    return Error(fmt::format("An operator expected {} arguments, but got {}.", expected, got));
}

Error expected_number(const Value& v) {
    return Error(fmt::format("Expected a Value::Float or Value::Int, but got {}.", debug_text(v)));
}

Error expected_number_or_string(const Value& v) {
    return Error(fmt::format("Expected a Value::Number or a Value::String, but got {}.", debug_text(v)));
}

Error expected_boolean(const Value& v) {
    return Error(fmt::format("Expected a Value::Boolean, but got {}.", debug_text(v)));
}

Error wrong_combination(Op op, const Value& a, const Value& b) {
    return Error(fmt::format("The operator {} was called with a wrong combination of types: {}, {}", op_symbol(op),
                             type_label(a.type()), type_label(b.type())));
}

// The right string appended to the left one in place, so that a chain a + b + c + ... costs the
// bytes appended: the left string's buffer grows geometrically, and a full buffer was written
// (and counted) by whatever made it, or holds a constant of the text.
Result<Value> concatenate(Value& a, const Value& b, Budget& budget) {
    std::string& left = a.as_string();
    const std::string& right = b.as_string();
    auto spent = budget.spend(right.size());
    if (!spent) return std::move(spent).error();
    left += right;
    return Value(std::move(left));
}

// A float remainder works through the exponent gap between its operands one bit at a time.
Result<void> charge_remainder(double x, double y, Budget& budget) {
    if (!std::isfinite(x) || !std::isfinite(y) || x == 0 || y == 0) return {};
    const int gap = std::ilogb(x) - std::ilogb(y);
    return gap > 0 ? budget.spend(static_cast<std::size_t>(gap) * REMAINDER_STEP_UNITS) : Result<void>();
}

Result<Value> arithmetic(Op op, Value& a, const Value& b, Budget& budget) {
    if (op == Op::Add) {
        if (!a.is_number() && !a.is_string()) return expected_number_or_string(a);
        if (!b.is_number() && !b.is_string()) return expected_number_or_string(b);
        if (a.is_string() && b.is_string()) return concatenate(a, b, budget);
        if (a.is_string() || b.is_string()) return wrong_combination(op, a, b);
    } else {
        if (!a.is_number()) return expected_number(a);
        if (!b.is_number()) return expected_number(b);
    }
    if (op == Op::Pow) return Value(std::pow(a.as_number(), b.as_number()));
    if (a.is_int() && b.is_int()) {
        const std::int64_t x = a.as_int();
        const std::int64_t y = b.as_int();
        std::int64_t r = 0;
        switch (op) {
            case Op::Add:
                if (__builtin_add_overflow(x, y, &r)) return Error(fmt::format("Error adding {} + {}", x, y));
                return Value(r);
            case Op::Sub:
                if (__builtin_sub_overflow(x, y, &r)) return Error(fmt::format("Error subtracting {} - {}", x, y));
                return Value(r);
            case Op::Mul:
                if (__builtin_mul_overflow(x, y, &r)) return Error(fmt::format("Error multiplying {} * {}", x, y));
                return Value(r);
            case Op::Div:
                if (y == 0 || (x == INT_MIN64 && y == -1)) return Error(fmt::format("Error dividing {} / {}", x, y));
                return Value(x / y);
            case Op::Mod:
                if (y == 0) return Error(fmt::format("Error modulating {} % {}", x, y));
                if (y == -1) return Value(std::int64_t{0});  // also for the smallest int, where x % y overflows
                return Value(x % y);
            default: break;
        }
    }
    const double x = a.as_number();
    const double y = b.as_number();
    switch (op) {
        case Op::Add: return Value(x + y);
        case Op::Sub: return Value(x - y);
        case Op::Mul: return Value(x * y);
        case Op::Div: return Value(x / y);
        case Op::Mod: {
            auto spent = charge_remainder(x, y, budget);
            if (!spent) return std::move(spent).error();
            return Value(std::fmod(x, y));
        }
        default: return Value(x);
    }
}

Result<Value> compare(Op op, const Value& a, const Value& b) {
    if (!a.is_number() && !a.is_string()) return expected_number_or_string(a);
    if (!b.is_number() && !b.is_string()) return expected_number_or_string(b);
    int order = 0;  // -1, 0, 1; 2 when unordered (a NaN takes part)
    if (a.is_string() && b.is_string()) {
        int c = a.as_string().compare(b.as_string());
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else if (a.is_string() || b.is_string()) {
        return wrong_combination(op, a, b);
    } else if (a.is_int() && b.is_int()) {
        order = a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    } else {
        const double x = a.as_number();
        const double y = b.as_number();
        order = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
    }
    switch (op) {
        case Op::Gt: return Value(order == 1);
        case Op::Lt: return Value(order == -1);
        case Op::Geq: return Value(order == 1 || order == 0);
        case Op::Leq: return Value(order == -1 || order == 0);
        default: return Value(false);
    }
}

Result<Value> binary(Op op, Value& a, const Value& b, Budget& budget) {
    switch (op) {
        case Op::Add:
        case Op::Sub:
        case Op::Mul:
        case Op::Div:
        case Op::Mod:
        case Op::Pow: return arithmetic(op, a, b, budget);
        case Op::Eq: return Value(equal(a, b));
        case Op::Neq: return Value(!equal(a, b));
        case Op::Gt:
        case Op::Lt:
        case Op::Geq:
        case Op::Leq: return compare(op, a, b);
        case Op::And:
        case Op::Or:
            if (!a.is_boolean()) return expected_boolean(a);
            if (!b.is_boolean()) return expected_boolean(b);
            return Value(op == Op::And ? (a.as_boolean() && b.as_boolean()) : (a.as_boolean() || b.as_boolean()));
        default: return Error("Cannot manipulate context");  // the assignments: variables are read-only
    }
}

// A prefix operator ("-" or "!") applied to its operand in place.
Result<void> apply_prefix(Op op, Value& a) {
    if (op == Op::Not) {
        if (!a.is_boolean()) return expected_boolean(a);
        a = Value(!a.as_boolean());
        return {};
    }
    if (a.is_int()) {
        if (a.as_int() == INT_MIN64) return Error(fmt::format("Error negating -{}", a.as_int()));
        a = Value(-a.as_int());
        return {};
    }
    if (a.is_float()) {
        a = Value(-a.as_float());
        return {};
    }
    return expected_number(a);
}

// Up to this many call arguments are evaluated without allocating.
constexpr std::size_t INLINE_ARGS = 4;

class Evaluator {
public:
    Evaluator(const Expression& expr, std::span<const Variable> variables, Budget& budget)
        : expr_(expr), variables_(variables), budget_(budget) {}

    Result<Value> eval(std::uint32_t id) {
        const Node& node = expr_.nodes()[id];
        const std::span<const std::uint32_t> children = expr_.children(node);
        switch (node.op) {
            case Op::Const: return expr_.constant(node.payload);
            case Op::VarRead: {
                const std::string& name = expr_.name(node.payload);
                for (const Variable& v : variables_)
                    if (v.name == name) return v.value;
                return Error(
                    fmt::format("Variable identifier is not bound to anything by context: {}.", quoted_name(name)));
            }
            case Op::VarWrite: return Value(expr_.name(node.payload));
            case Op::Group:
                if (children.empty()) return Value();
                return eval(children.front());
            case Op::Call: return call(node);
            case Op::Neg:
            case Op::Not: return prefix_chain(id);
            case Op::Tuple: {
                Tuple items;
                items.reserve(node.slots);
                for (std::uint32_t child : children) {
                    if (const Value* constant = constant_at(child)) {
                        items.push_back(*constant);
                        continue;
                    }
                    auto v = eval(child);
                    if (!v) return v;
                    items.push_back(std::move(*v));
                }
                items.resize(std::max<std::size_t>(node.slots, children.size()));
                return Value(std::move(items));
            }
            case Op::Chain: {
                Value last;
                for (std::uint32_t child : children) {
                    auto v = eval(child);
                    if (!v) return v;
                    last = std::move(*v);
                }
                if (children.size() < node.slots) return Value();  // "a;" ends with an empty part
                return last;
            }
            default: break;
        }

        // A binary operator: its operands first, left to right, then whether it got both.
        if (node.chained_left) return fold_chain(id);
        if (children.empty()) return arity_error(node.slots, 0);
        auto first = eval(children[0]);
        if (!first) return first;
        if (children.size() < 2) return arity_error(node.slots, children.size());
        if (const Value* constant = constant_at(children[1])) return binary(node.op, *first, *constant, budget_);
        auto second = eval(children[1]);
        if (!second) return second;
        return binary(node.op, *first, *second, budget_);
    }

private:
    const Expression& expr_;
    std::span<const Variable> variables_;
    Budget& budget_;

    // A constant operand is read where it is, without a copy into a result of its own.
    const Value* constant_at(std::uint32_t id) const {
        const Node& node = expr_.nodes()[id];
        return node.op == Op::Const ? &expr_.constant(node.payload) : nullptr;
    }

    // A chain of one precedence level (a - b + c - ...) nests down its left operands, each stored
    // right after the link above it. The links are walked down to the innermost and applied from
    // there outwards in one loop, in the order and with the errors of one call per link, so that a
    // chain of any length costs one stack frame.
    Result<Value> fold_chain(std::uint32_t top) {
        std::uint32_t innermost = top;
        while (expr_.nodes()[innermost].chained_left) ++innermost;
        const Node& first_link = expr_.nodes()[innermost];
        if (first_link.child_count == 0) return arity_error(first_link.slots, 0);
        auto value = eval(expr_.children(first_link).front());
        if (!value) return value;
        for (std::uint32_t id = innermost + 1; id-- > top;) {
            const Node& node = expr_.nodes()[id];
            const std::span<const std::uint32_t> children = expr_.children(node);
            if (children.size() < 2) return arity_error(node.slots, children.size());
            if (const Value* constant = constant_at(children[1])) {
                value = binary(node.op, *value, *constant, budget_);
            } else {
                auto second = eval(children[1]);
                if (!second) return second;
                value = binary(node.op, *value, *second, budget_);
            }
            if (!value) return value;
        }
        return value;
    }

    // A run of prefix operators (- -x, !!!b) is walked down once and applied from the inside out,
    // not with one call per operator.
    Result<Value> prefix_chain(std::uint32_t id) {
        std::array<Op, MAX_DEPTH> ops;
        std::size_t count = 0;
        for (;;) {
            const Node& node = expr_.nodes()[id];
            if ((node.op != Op::Neg && node.op != Op::Not) || count == ops.size()) break;
            if (node.child_count == 0) return arity_error(node.slots, 0);
            ops[count++] = node.op;
            id = expr_.children(node).front();
        }
        auto operand = eval(id);
        if (!operand) return operand;
        while (count > 0) {
            auto applied = apply_prefix(ops[--count], *operand);
            if (!applied) return std::move(applied).error();
        }
        return operand;
    }

    // The node that gives a call its argument, seen through parentheses.
    std::uint32_t unwrap(std::uint32_t id) const {
        for (;;) {
            const Node& node = expr_.nodes()[id];
            if (node.op != Op::Group || node.child_count != 1) return id;
            id = expr_.children(node).front();
        }
    }

    Result<Value> apply(const Node& call, Args& args) {
        if (call.function < 0)
            return Error(fmt::format("Function identifier is not bound to anything by context: {}.",
                                     quoted_name(expr_.name(call.payload))));
        return function_at(call.function)(args, budget_);
    }

    Result<Value> call(const Node& node) {
        const std::span<const std::uint32_t> children = expr_.children(node);
        if (children.size() != 1) return arity_error(1, children.size());
        const Node& arg = expr_.nodes()[unwrap(children.front())];
        if (arg.op == Op::Tuple && arg.slots <= INLINE_ARGS && arg.child_count <= INLINE_ARGS) {
            // Several arguments: evaluated into a small array instead of a new tuple.
            std::array<Value, INLINE_ARGS> items;
            for (std::size_t i = 0; i < arg.child_count; ++i) {
                auto v = eval(expr_.children(arg)[i]);
                if (!v) return v;
                items[i] = std::move(*v);
            }
            Args args;
            args.items = std::span<Value>(items.data(), std::max<std::size_t>(arg.slots, arg.child_count));
            return apply(node, args);
        }
        auto v = eval(children.front());
        if (!v) return v;
        Args args;
        if (v->is_tuple()) args.items = v->as_tuple();
        else args.single = &*v;
        return apply(node, args);
    }
};

}  // namespace

Result<Value> Expression::evaluate(std::span<const Variable> variables) const {
    Budget budget(work_limit());
    return Evaluator(*this, variables, budget).eval(root_);
}

std::size_t Expression::work_limit() const { return WORK_LIMIT_BASE + WORK_LIMIT_PER_BYTE * text_size_; }

}  // namespace tarnwick::expr
