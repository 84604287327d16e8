// Compiling a text into the operator tree.
//
// Tokens are inserted one by one, in text order, into the tree built so far; the builder keeps the
// right edge of that tree (the path from the open group down to the node inserted last). An
// operand, and an operator that takes only a right operand (negation, not, a call), fills the open
// operand at the bottom of that edge, whatever binds there, so 2 ^ -1 is read as 2 ^ (-1). A binary
// operator or a separator climbs from the bottom to the first node on the edge that binds less
// tightly than it does and takes that node's last operand as its own left operand: -2 ^ 2 is
// -(2 ^ 2) and 2 ^ -1 ^ 2 is 2 ^ -(1 ^ 2). Operators of equal precedence group from the left, except
// assignments, function calls and the prefix operators. Each "(" opens a new group, inserted as
// one operand at its ")". Every token costs amortised constant time: the edge only grows by the
// node inserted and shrinks by what a climb passes over.
//
// The depth bound is kept as the tree grows, so that a text is refused at the token that takes it
// past the bound. A node on the edge is at the depth its place on the edge gives; the operands the
// edge has left behind count through the deepest node under each node of the edge, as a binary
// operator that takes a node for its left operand moves all of that one level down.
#include "expr/expression.hpp"

#include <algorithm>
#include <cassert>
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

// Whether `left`, the left operand of `op`, is the previous link of a chain of one precedence
// level: such a link adds no level of depth (see MAX_DEPTH), and the evaluator folds the chain in
// a loop. "=" groups from the right, so its left operand is never a link.
bool continues_chain(Op op, Op left) {
    const OpInfo mine = info(op);
    const OpInfo theirs = info(left);
    return mine.shape == Shape::Binary && !mine.right_to_left && theirs.shape == Shape::Binary &&
           theirs.precedence == mine.precedence;
}

bool is_assignment(Tok t) {
    switch (t) {
        case Tok::Assign:
        case Tok::PlusAssign:
        case Tok::MinusAssign:
        case Tok::StarAssign:
        case Tok::SlashAssign:
        case Tok::PercentAssign:
        case Tok::HatAssign:
        case Tok::AndAssign:
        case Tok::OrAssign: return true;
        default: return false;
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
        drafts_.reserve(tokens.size() + 1);
        group_starts_.push_back(0);
        edge_.push_back(add(Op::Group));
        deepest_.push_back(1);
        bool after_operand = false;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            Token& t = tokens[k];
            const Tok next = k + 1 < tokens.size() ? tokens[k + 1].kind : Tok::Semicolon;
            const bool has_next = k + 1 < tokens.size();
            Result<void> inserted;
            switch (t.kind) {
                case Tok::LParen: inserted = open_group(add(Op::Group)); break;
                case Tok::RParen: {
                    if (group_starts_.size() <= 1) return Error(fmt::format("unmatched ')' at byte {}", t.offset));
                    const std::uint32_t group = edge_[group_starts_.back()];
                    const std::size_t inside = cut_edge(group_starts_.back());
                    group_starts_.pop_back();
                    if (at(group).children.empty()) at(group).slots = 0;  // "()" is a complete operand
                    inserted = insert(group, inside);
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
                    at(id).payload = static_cast<std::uint32_t>(expr_.names_.size());
                    if (op == Op::Call) at(id).function = find_function(t.text);
                    expr_.names_.push_back(std::move(t.text));
                    inserted = insert(id);
                    break;
                }
                default: inserted = insert(add(operator_of(t.kind, after_operand))); break;
            }
            if (!inserted) return Error(fmt::format("{} at byte {}", inserted.error().message, t.offset));
            after_operand = ends_operand(t.kind);
        }
        if (group_starts_.size() > 1) return Error("unmatched '('");
        auto flat = flatten(edge_.front());
        if (!flat) return std::move(flat).error();
        return std::move(expr_);
    }

private:
    // A node while the tree is built: its operands change as operators arrive.
    struct Draft {
        Op op = Op::Group;
        std::uint32_t slots = 1;
        std::uint32_t payload = 0;
        std::int32_t function = -1;
        std::vector<std::uint32_t> children;
    };

    Expression expr_;
    std::vector<Draft> drafts_;
    // The right edge of every open group, outermost first: each group node followed by the path
    // down its last operands. Position i holds a node at depth i + 1.
    std::vector<std::uint32_t> edge_;
    // For each node of the edge, the depth of the deepest node among it and the operands under it
    // that the edge has left behind.
    std::vector<std::size_t> deepest_;
    std::vector<std::size_t> group_starts_;  // where each open group's node is in edge_

    std::uint32_t add(Op op) {
        Draft draft;
        draft.op = op;
        draft.slots = initial_slots(op);
        drafts_.push_back(std::move(draft));
        return static_cast<std::uint32_t>(drafts_.size() - 1);
    }

    std::uint32_t add_constant(Value value) {
        std::uint32_t id = add(Op::Const);
        at(id).payload = static_cast<std::uint32_t>(expr_.constants_.size());
        expr_.constants_.push_back(std::move(value));
        return id;
    }

    Draft& at(std::uint32_t id) { return drafts_[id]; }
    bool is_open(std::uint32_t id) { return at(id).children.size() < at(id).slots; }

    static Error nested_too_deep() { return Error(fmt::format("expression nested deeper than {}", MAX_DEPTH)); }

    // Puts `id` at the bottom of the edge; `below` is the depth of the deepest of its operands so
    // far, 0 when it has none.
    Result<void> extend_edge(std::uint32_t id, std::size_t below = 0) {
        edge_.push_back(id);
        deepest_.push_back(std::max(edge_.size(), below));
        if (deepest_.back() > MAX_DEPTH) return nested_too_deep();
        return {};
    }

    // Leaves the first `size` nodes on the edge; returns the depth of the deepest node under those
    // taken off it.
    std::size_t cut_edge(std::size_t size) {
        std::size_t deepest = 0;
        for (std::size_t i = size; i < deepest_.size(); ++i) deepest = std::max(deepest, deepest_[i]);
        edge_.resize(size);
        deepest_.resize(size);
        return deepest;
    }

    Result<void> open_group(std::uint32_t id) {
        group_starts_.push_back(edge_.size());
        return extend_edge(id);
    }

    // Whether `theirs`, already on the edge, takes `mine` as (part of) its right operand.
    static bool binds_less_tightly(const OpInfo& theirs, const OpInfo& mine) {
        return theirs.precedence < mine.precedence ||
               (theirs.precedence == mine.precedence && theirs.right_to_left && mine.right_to_left);
    }

    // Inserts `id`; `below` as for extend_edge (a closed group has its contents under it).
    Result<void> insert(std::uint32_t id, std::size_t below = 0) {
        const OpInfo mine = info(at(id).op);
        const std::size_t group = group_starts_.back();
        const std::size_t bottom = edge_.size() - 1;
        const std::uint32_t last = edge_[bottom];

        if (mine.shape == Shape::Operand || mine.shape == Shape::Prefix) {
            if (!is_open(last)) return Error("operand without an operator before it");
            at(last).children.push_back(id);
            return extend_edge(id, below);
        }

        // A binary operator or a separator in an open operand has nothing on its left: an operand
        // left out (an error when evaluated), or an empty element before a separator.
        if (is_open(last) && (bottom == group || binds_less_tightly(info(at(last).op), mine))) {
            if (mine.shape == Shape::Sequence) {
                const std::uint32_t empty = add_constant(Value());  // may move the drafts: no reference held
                at(id).children.push_back(empty);
                below = edge_.size() + 2;  // one level below `id`
            }
            at(last).children.push_back(id);
            return extend_edge(id, below);
        }

        if (bottom == group) return Error("operator without an operand");  // not reached: such a group is open
        std::size_t parent = bottom - 1;
        while (parent > group && !binds_less_tightly(info(at(edge_[parent]).op), mine)) --parent;
        const std::uint32_t operand = edge_[parent + 1];
        if (mine.shape == Shape::Sequence && at(operand).op == at(id).op) {
            // One more element of the same tuple or chain; an element left out is empty. The
            // elements are on one level, which the first of them already counts for.
            if (is_open(operand)) {
                const std::uint32_t empty = add_constant(Value());
                at(operand).children.push_back(empty);
            }
            at(operand).slots += 1;
            const std::size_t elements = cut_edge(parent + 2);
            deepest_[parent + 1] = std::max(deepest_[parent + 1], elements);
            return {};
        }
        // The left operand, and all under it, goes one level down unless it is the previous link
        // of a chain.
        const std::size_t shift = continues_chain(at(id).op, at(operand).op) ? 0 : 1;
        at(id).children.push_back(operand);
        at(edge_[parent]).children.back() = id;
        const std::size_t under_operand = cut_edge(parent + 1);
        return extend_edge(id, under_operand + shift);
    }

    bool chained_left(const Draft& draft) {
        return !draft.children.empty() && continues_chain(draft.op, at(draft.children.front()).op);
    }

    // The finished tree in the order the evaluation walks it (each node before its operands, the
    // operands of a node after one another), so that evaluating reads memory front to back. Nodes
    // that no longer belong to the tree are dropped.
    Result<void> flatten(std::uint32_t root) {
        std::vector<std::uint32_t> order;  // draft ids, in evaluation order
        std::vector<std::uint32_t> renumbered(drafts_.size());
        order.reserve(drafts_.size());
        std::vector<std::pair<std::uint32_t, std::size_t>> todo{{root, 1}};
        while (!todo.empty()) {
            auto [id, depth] = todo.back();
            todo.pop_back();
            // Bounded as the tree was built, so not reached; the check stays so that no slip in that
            // bookkeeping can ever let an evaluation recurse past the bound.
            assert(depth <= MAX_DEPTH);
            if (depth > MAX_DEPTH) return nested_too_deep();
            renumbered[id] = static_cast<std::uint32_t>(order.size());
            order.push_back(id);
            const auto& children = at(id).children;
            for (auto child = children.rbegin(); child != children.rend(); ++child)
                todo.emplace_back(*child, depth + 1);
            if (chained_left(at(id))) todo.back().second = depth;
        }
        expr_.nodes_.reserve(order.size());
        expr_.children_.reserve(order.size());
        for (std::uint32_t id : order) {
            const Draft& draft = at(id);
            Node node;
            node.op = draft.op;
            node.chained_left = chained_left(draft);
            node.slots = draft.slots;
            node.payload = draft.payload;
            node.function = draft.function;
            node.first_child = static_cast<std::uint32_t>(expr_.children_.size());
            node.child_count = static_cast<std::uint32_t>(draft.children.size());
            for (std::uint32_t child : draft.children) expr_.children_.push_back(renumbered[child]);
            expr_.nodes_.push_back(node);
        }
        expr_.root_ = 0;
        return {};
    }
};

Result<Expression> Expression::compile(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return std::move(tokens).error();
    auto compiled = TreeBuilder().build(std::move(*tokens));
    if (compiled) compiled->text_size_ = text.size();
    return compiled;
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
