// Compiling a text into the operator tree.
//
// Tokens are inserted one by one, in text order, into the tree built so far. A new node walks down
// the right edge of the tree past every operator that binds less tightly than it does and either
// fills that operator's open operand or, when the operator is complete, takes its last operand as
// its own left operand. Operators of equal precedence group from the left, except assignments,
// function calls and the prefix operators. Each "(" opens a new group that is inserted as one operand at its ")".
#include "expr/expression.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "expr/functions.hpp"
#include "expr/tokenizer.hpp"

namespace tarnwick::expr {

namespace {

enum class Shape : std::uint8_t { Operand, Prefix, Binary, Sequence };

struct OpInfo {
    int precedence;
    Shape shape;
    bool right_to_left;
};

OpInfo info(Op op) {
    switch (op) {
    case Op::Group:
    case Op::Const:
    case Op::VarRead:
    case Op::VarWrite: return {200, Shape::Operand, false};
    case Op::Call: return {190, Shape::Prefix, true};
    case Op::Pow: return {120, Shape::Binary, false};
    case Op::Neg:
    case Op::Not: return {110, Shape::Prefix, true};  // - -x and !!x nest
    case Op::Mul:
    case Op::Div:
    case Op::Mod: return {100, Shape::Binary, false};
    case Op::Add:
    case Op::Sub: return {95, Shape::Binary, false};
    case Op::Eq:
    case Op::Neq:
    case Op::Gt:
    case Op::Lt:
    case Op::Geq:
    case Op::Leq: return {80, Shape::Binary, false};
    case Op::And: return {75, Shape::Binary, false};
    case Op::Or: return {70, Shape::Binary, false};
    case Op::Assign: return {50, Shape::Binary, true};
    case Op::AddAssign:
    case Op::SubAssign:
    case Op::MulAssign:
    case Op::DivAssign:
    case Op::ModAssign:
    case Op::PowAssign:
    case Op::AndAssign:
    case Op::OrAssign: return {50, Shape::Binary, false};
    case Op::Tuple: return {40, Shape::Sequence, false};
    case Op::Chain: return {0, Shape::Sequence, false};
    }
    return {200, Shape::Operand, false};
}

std::uint32_t initial_slots(Op op) {
    switch (info(op).shape) {
    case Shape::Operand: return op == Op::Group ? 1 : 0;
    case Shape::Prefix: return 1;
    case Shape::Binary:
    case Shape::Sequence: return 2;
    }
    return 0;
}

bool is_assignment(Tok t) {
    switch (t) {
    case Tok::Assign: case Tok::PlusAssign: case Tok::MinusAssign: case Tok::StarAssign: case Tok::SlashAssign:
    case Tok::PercentAssign: case Tok::HatAssign: case Tok::AndAssign: case Tok::OrAssign:
        return true;
    default:
        return false;
    }
}

// Tokens that may stand right of an identifier to make it a function call.
bool starts_argument(Tok t) {
    return t == Tok::LParen || t == Tok::Identifier || t == Tok::Int || t == Tok::Float || t == Tok::Boolean ||
           t == Tok::String;
}

// Tokens after which a "-" subtracts rather than negates.
bool ends_operand(Tok t) {
    return t == Tok::RParen || t == Tok::Identifier || t == Tok::Int || t == Tok::Float || t == Tok::Boolean ||
           t == Tok::String;
}

Op operator_of(Tok t, bool after_operand) {
    switch (t) {
    case Tok::Plus: return Op::Add;
    case Tok::Minus: return after_operand ? Op::Sub : Op::Neg;
    case Tok::Star: return Op::Mul;
    case Tok::Slash: return Op::Div;
    case Tok::Percent: return Op::Mod;
    case Tok::Hat: return Op::Pow;
    case Tok::Eq: return Op::Eq;
    case Tok::Neq: return Op::Neq;
    case Tok::Gt: return Op::Gt;
    case Tok::Lt: return Op::Lt;
    case Tok::Geq: return Op::Geq;
    case Tok::Leq: return Op::Leq;
    case Tok::And: return Op::And;
    case Tok::Or: return Op::Or;
    case Tok::Not: return Op::Not;
    case Tok::Assign: return Op::Assign;
    case Tok::PlusAssign: return Op::AddAssign;
    case Tok::MinusAssign: return Op::SubAssign;
    case Tok::StarAssign: return Op::MulAssign;
    case Tok::SlashAssign: return Op::DivAssign;
    case Tok::PercentAssign: return Op::ModAssign;
    case Tok::HatAssign: return Op::PowAssign;
    case Tok::AndAssign: return Op::AndAssign;
    case Tok::OrAssign: return Op::OrAssign;
    case Tok::Comma: return Op::Tuple;
    case Tok::Semicolon: return Op::Chain;
    default: return Op::Group;
    }
}

}  // namespace

class TreeBuilder {
public:
    Result<Expression> build(std::vector<Token> tokens) {
        expr_.nodes_.reserve(tokens.size() + 1);
        groups_.push_back(add(Op::Group));
        bool after_operand = false;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            Token& t = tokens[k];
            const Tok next = k + 1 < tokens.size() ? tokens[k + 1].kind : Tok::Semicolon;
            const bool has_next = k + 1 < tokens.size();
            Result<void> inserted;
            switch (t.kind) {
            case Tok::LParen:
                if (groups_.size() >= MAX_DEPTH)
                    return Error(fmt::format("parentheses nested deeper than {} at byte {}", MAX_DEPTH, t.offset));
                groups_.push_back(add(Op::Group));
                break;
            case Tok::RParen: {
                if (groups_.size() <= 1) return Error(fmt::format("unmatched ')' at byte {}", t.offset));
                std::uint32_t group = groups_.back();
                groups_.pop_back();
                inserted = insert(group);
                break;
            }
            case Tok::Int: inserted = insert(add_constant(Value(t.i))); break;
            case Tok::Float: inserted = insert(add_constant(Value(t.f))); break;
            case Tok::Boolean: inserted = insert(add_constant(Value(t.b))); break;
            case Tok::String: inserted = insert(add_constant(Value(std::move(t.text)))); break;
            case Tok::Identifier: {
                Op op = Op::VarRead;
                if (has_next && is_assignment(next)) op = Op::VarWrite;
                else if (has_next && starts_argument(next)) op = Op::Call;
                std::uint32_t id = add(op);
                expr_.nodes_[id].payload = static_cast<std::uint32_t>(expr_.names_.size());
                if (op == Op::Call) expr_.nodes_[id].function = find_function(t.text);
                expr_.names_.push_back(std::move(t.text));
                inserted = insert(id);
                break;
            }
            default:
                inserted = insert(add(operator_of(t.kind, after_operand)));
                break;
            }
            if (!inserted) return Error(fmt::format("{} at byte {}", inserted.error().message, t.offset));
            after_operand = ends_operand(t.kind);
        }
        if (groups_.size() > 1) return Error("unmatched '('");
        expr_.root_ = groups_.back();
        if (depth() > MAX_DEPTH) return Error(fmt::format("expression nested deeper than {}", MAX_DEPTH));
        return std::move(expr_);
    }

private:
    Expression expr_;
    std::vector<std::uint32_t> groups_;  // open groups, outermost first

    std::uint32_t add(Op op) {
        Node node;
        node.op = op;
        node.slots = initial_slots(op);
        expr_.nodes_.push_back(std::move(node));
        return static_cast<std::uint32_t>(expr_.nodes_.size() - 1);
    }

    std::uint32_t add_constant(Value value) {
        std::uint32_t id = add(Op::Const);
        expr_.nodes_[id].payload = static_cast<std::uint32_t>(expr_.constants_.size());
        expr_.constants_.push_back(std::move(value));
        return id;
    }

    Node& at(std::uint32_t id) { return expr_.nodes_[id]; }

    Result<void> insert(std::uint32_t id) {
        const OpInfo mine = info(at(id).op);
        std::uint32_t cur = groups_.back();
        for (std::size_t steps = 0;; ++steps) {
            if (steps > MAX_DEPTH) return Error(fmt::format("expression nested deeper than {}", MAX_DEPTH));
            if (at(cur).children.size() < at(cur).slots) {
                // A separator with nothing before it stands after an empty element.
                if (mine.shape == Shape::Sequence) {
                    std::uint32_t empty = add_constant(Value());
                    at(id).children.push_back(empty);
                }
                at(cur).children.push_back(id);
                return {};
            }
            const std::uint32_t last = at(cur).children.back();
            const OpInfo theirs = info(at(last).op);
            if (theirs.precedence < mine.precedence ||
                (theirs.precedence == mine.precedence && theirs.right_to_left && mine.right_to_left)) {
                cur = last;
                continue;
            }
            if (mine.shape == Shape::Sequence && at(last).op == at(id).op) {
                // One more element of the same tuple or chain; an element left out is empty.
                if (at(last).children.size() < at(last).slots) {
                    std::uint32_t empty = add_constant(Value());
                    at(last).children.push_back(empty);
                }
                at(last).slots += 1;
                return {};
            }
            if (mine.shape != Shape::Binary && mine.shape != Shape::Sequence)
                return Error("operand without an operator before it");
            at(id).children.push_back(last);
            at(cur).children.back() = id;
            return {};
        }
    }

    std::size_t depth() const {
        std::size_t deepest = 0;
        std::vector<std::pair<std::uint32_t, std::size_t>> todo{{expr_.root_, 1}};
        while (!todo.empty()) {
            auto [id, d] = todo.back();
            todo.pop_back();
            deepest = std::max(deepest, d);
            if (deepest > MAX_DEPTH) break;
            for (std::uint32_t child : expr_.nodes_[id].children) todo.emplace_back(child, d + 1);
        }
        return deepest;
    }
};

Result<Expression> Expression::compile(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return std::move(tokens).error();
    return TreeBuilder().build(std::move(*tokens));
}

std::string_view op_symbol(Op op) {
    switch (op) {
    case Op::Group: return "()";
    case Op::Const: return "constant";
    case Op::VarRead: return "variable";
    case Op::VarWrite: return "assignment target";
    case Op::Call: return "function call";
    case Op::Pow: return "^";
    case Op::Neg: return "-";
    case Op::Not: return "!";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Eq: return "==";
    case Op::Neq: return "!=";
    case Op::Gt: return ">";
    case Op::Lt: return "<";
    case Op::Geq: return ">=";
    case Op::Leq: return "<=";
    case Op::And: return "&&";
    case Op::Or: return "||";
    case Op::Assign: return "=";
    case Op::AddAssign: return "+=";
    case Op::SubAssign: return "-=";
    case Op::MulAssign: return "*=";
    case Op::DivAssign: return "/=";
    case Op::ModAssign: return "%=";
    case Op::PowAssign: return "^=";
    case Op::AndAssign: return "&&=";
    case Op::OrAssign: return "||=";
    case Op::Tuple: return ",";
    case Op::Chain: return ";";
    }
    return "?";
}

}  // namespace tarnwick::expr
