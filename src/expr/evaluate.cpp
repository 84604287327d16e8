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

Result<Value> arithmetic(Op op, const Value& a, const Value& b) {
    if (op == Op::Add) {
        if (!a.is_number() && !a.is_string()) return expected_number_or_string(a);
        if (!b.is_number() && !b.is_string()) return expected_number_or_string(b);
        if (a.is_string() && b.is_string()) return Value(a.as_string() + b.as_string());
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
    case Op::Mod: return Value(std::fmod(x, y));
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

Result<Value> binary(Op op, const Value& a, const Value& b) {
    switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
    case Op::Pow: return arithmetic(op, a, b);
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

Result<Value> unary(Op op, const Value& a) {
    if (op == Op::Not) {
        if (!a.is_boolean()) return expected_boolean(a);
        return Value(!a.as_boolean());
    }
    if (a.is_int()) {
        if (a.as_int() == INT_MIN64) return Error(fmt::format("Error negating -{}", a.as_int()));
        return Value(-a.as_int());
    }
    if (a.is_float()) return Value(-a.as_float());
    return expected_number(a);
}

// Up to this many call arguments are evaluated without allocating.
constexpr std::size_t INLINE_ARGS = 4;

class Evaluator {
public:
    Evaluator(const Expression& expr, std::span<const Variable> variables) : expr_(expr), variables_(variables) {}

    Result<Value> eval(std::uint32_t id) const {
        const Node& node = expr_.nodes()[id];
        switch (node.op) {
        case Op::Const: return expr_.constant(node.payload);
        case Op::VarRead: {
            const std::string& name = expr_.name(node.payload);
            for (const Variable& v : variables_)
                if (v.name == name) return v.value;
            return Error(fmt::format("Variable identifier is not bound to anything by context: {}.", name));
        }
        case Op::VarWrite: return Value(expr_.name(node.payload));
        case Op::Group:
            if (node.children.empty()) return Value();
            return eval(node.children.front());
        case Op::Call: return call(node);
        case Op::Tuple: {
            Tuple items;
            items.reserve(node.slots);
            for (std::uint32_t child : node.children) {
                auto v = eval(child);
                if (!v) return v;
                items.push_back(std::move(*v));
            }
            items.resize(std::max<std::size_t>(node.slots, node.children.size()));
            return Value(std::move(items));
        }
        case Op::Chain: {
            Value last;
            for (std::uint32_t child : node.children) {
                auto v = eval(child);
                if (!v) return v;
                last = std::move(*v);
            }
            if (node.children.size() < node.slots) return Value();  // "a;" ends with an empty part
            return last;
        }
        default: break;
        }

        std::array<Value, 2> operands;
        for (std::size_t i = 0; i < node.children.size() && i < operands.size(); ++i) {
            auto v = eval(node.children[i]);
            if (!v) return v;
            operands[i] = std::move(*v);
        }
        if (node.children.size() != node.slots) return arity_error(node.slots, node.children.size());
        if (node.slots == 1) return unary(node.op, operands[0]);
        return binary(node.op, operands[0], operands[1]);
    }

private:
    const Expression& expr_;
    std::span<const Variable> variables_;

    // The node that gives a call its argument, seen through parentheses.
    std::uint32_t unwrap(std::uint32_t id) const {
        for (;;) {
            const Node& node = expr_.nodes()[id];
            if (node.op != Op::Group || node.children.size() != 1) return id;
            id = node.children.front();
        }
    }

    Result<Value> apply(const Node& call, const Args& args) const {
        if (call.function < 0)
            return Error(fmt::format("Function identifier is not bound to anything by context: {}.",
                                     expr_.name(call.payload)));
        return function_at(call.function)(args);
    }

    Result<Value> call(const Node& node) const {
        if (node.children.size() != 1) return arity_error(1, node.children.size());
        const Node& arg = expr_.nodes()[unwrap(node.children.front())];
        if (arg.op == Op::Tuple && arg.slots <= INLINE_ARGS && arg.children.size() <= INLINE_ARGS) {
            // Several arguments: evaluated into a small array instead of a new tuple.
            std::array<Value, INLINE_ARGS> items;
            for (std::size_t i = 0; i < arg.children.size(); ++i) {
                auto v = eval(arg.children[i]);
                if (!v) return v;
                items[i] = std::move(*v);
            }
            Args args;
            args.items = std::span<const Value>(items.data(), std::max<std::size_t>(arg.slots, arg.children.size()));
            return apply(node, args);
        }
        auto v = eval(node.children.front());
        if (!v) return v;
        Args args;
        if (v->is_tuple()) args.items = v->as_tuple();
        else args.single = &*v;
        return apply(node, args);
    }
};

}  // namespace

Result<Value> Expression::evaluate(std::span<const Variable> variables) const {
    return Evaluator(*this, variables).eval(root_);
}

}  // namespace tarnwick::expr
