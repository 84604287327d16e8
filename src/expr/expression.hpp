// The rule expression language: a text compiled once into an immutable operator tree, evaluated
// many times against read-only variables. Evaluation has no side effects and shares no state, so
// one compiled expression may be evaluated by several callers at once.
//
//   auto compiled = expr::Expression::compile("if(curr > 30, 2, 0)");
//   if (!compiled) return compiled.error();               // compile error
//   const expr::Variable vars[] = {{"curr", 35.5}};
//   auto value = compiled->evaluate(vars);                 // Value, or evaluation error
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "expr/value.hpp"

namespace tarnwick::expr {

// Deepest operator tree a text may compile to. Deeper texts are refused when compiled, so that
// neither compiling nor evaluating can run out of stack, whatever an operator stores as a rule.
// The root is at depth 1 and every operand one level below its operator, except one: the left
// operand of a binary operator that groups from the left, when that operand is a binary operator
// of the same precedence, stays at its operator's level. So a run of one precedence level,
// a - b + c - ... or x == 3 || x == 7 || ..., is one level however long (the evaluator folds it in
// a loop), while each parenthesis, prefix operator ("-", "!"), call, right operand and "=" (which
// groups from the right) adds a level.
inline constexpr std::size_t MAX_DEPTH = 256;

// What one evaluation may spend on the work that its text does not bound by itself (bytes of
// strings written, characters case-mapped, steps of float remainders; see
// Budget): WORK_LIMIT_BASE + WORK_LIMIT_PER_BYTE per byte of the text. Work of the size of the text
// stays within it (four rewrites of a long string literal, the text of a tuple literal); beyond it
// the evaluation fails, so that runaway work (every nesting level doubling a text, rewriting it
// again or stepping through a huge exponent gap) cannot hold up the report path: a unit costs about
// a nanosecond, a little more when it writes into fresh memory.
inline constexpr std::size_t WORK_LIMIT_BASE = 32 * 1024;
inline constexpr std::size_t WORK_LIMIT_PER_BYTE = 4;

enum class Op : std::uint8_t {
    Group,     // the root of the text or of a parenthesised part: zero or one child
    Const,     // payload: index of the constant
    VarRead,   // payload: index of the name
    VarWrite,  // assignment target; payload: index of the name
    Call,      // payload: index of the name; function: the built-in, if any
    Pow,
    Neg,
    Not,
    Mul,
    Div,
    Mod,
    Add,
    Sub,
    Eq,
    Neq,
    Gt,
    Lt,
    Geq,
    Leq,
    And,
    Or,
    Assign,
    AddAssign,
    SubAssign,
    MulAssign,
    DivAssign,
    ModAssign,
    PowAssign,
    AndAssign,
    OrAssign,
    Tuple,  // n-ary: one child per element
    Chain,  // n-ary: evaluated in order, the last one gives the value
};

// How an operator is written ("+", "&&=", ","...), for messages.
std::string_view op_symbol(Op op);

struct Node {
    Op op = Op::Group;
    // A binary operator whose left operand is the previous link of its chain (the a - b in
    // a - b - c), on the same level of depth (see MAX_DEPTH).
    bool chained_left = false;
    // Operands the operator takes; a tuple or chain grows by one with every separator. Fewer
    // children than slots is an operator missing an operand (an error when evaluated).
    std::uint32_t slots = 1;
    std::uint32_t payload = 0;
    std::int32_t function = -1;     // Call: built-in index, -1 when no built-in has the name
    std::uint32_t first_child = 0;  // the node's operands: Expression::children(node)
    std::uint32_t child_count = 0;
};

struct Variable {
    std::string_view name;
    Value value;
};

class Expression {
public:
    // Compile errors say what is wrong and at which byte.
    static Result<Expression> compile(std::string_view text);

    // Evaluates the tree; `variables` are looked up by name (the first match wins).
    Result<Value> evaluate(std::span<const Variable> variables) const;

    const std::vector<Node>& nodes() const { return nodes_; }
    std::span<const std::uint32_t> children(const Node& node) const {
        return {children_.data() + node.first_child, node.child_count};
    }
    std::uint32_t root() const { return root_; }
    const Value& constant(std::uint32_t i) const { return constants_[i]; }
    const std::string& name(std::uint32_t i) const { return names_[i]; }
    std::size_t work_limit() const;

private:
    friend class TreeBuilder;
    // In the order of a walk from the root: each node, then its operands' subtrees one after another,
    // so that a node's first operand comes right after it (the evaluator's loop over a run relies on it).
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> children_;
    std::vector<Value> constants_;
    std::vector<std::string> names_;
    std::uint32_t root_ = 0;
    std::size_t text_size_ = 0;
};

}  // namespace tarnwick::expr
