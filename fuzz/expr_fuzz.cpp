// libFuzzer target: any text is compiled and, when it compiles, evaluated twice with the custom-rule
// variables. Neither step may crash, trip a sanitizer or give two different outcomes. The same text
// in parentheses is the same expression: it compiles too and evaluates to the same outcome. So is a
// short chain of one precedence level (a - b + c ...) grouped from the left by hand, which the
// compiler stores and the evaluator walks otherwise than the chain.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expr/expression.hpp"
#include "expr/tokenizer.hpp"
#include "property.hpp"

namespace {

using tarnwick::Result;
using tarnwick::expr::Tok;
using tarnwick::expr::Value;

std::string outcome(const Result<Value>& v) {
    return v.ok() ? tarnwick::expr::debug_text(*v) : "error: " + v.error().message;
}

bool over_work_limit(const Result<Value>& v) {
    return !v.ok() && v.error().message.starts_with("The evaluation exceeds its work limit");
}

// `longer` is the outcome of the same expression written in a longer text, which may do as much
// work but has a larger work limit.
void require_alike(const Result<Value>& first, const Result<Value>& longer, const char* no_work,
                   const char* same_outcome) {
    if (over_work_limit(longer)) tarnwick::fuzz::require(over_work_limit(first), no_work);
    else if (!over_work_limit(first)) tarnwick::fuzz::require(outcome(longer) == outcome(first), same_outcome);
}

// The binary operators' precedence levels, highest first; 0 for any other token.
int binary_level(Tok t) {
    switch (t) {
        case Tok::Hat: return 6;
        case Tok::Star:
        case Tok::Slash:
        case Tok::Percent: return 5;
        case Tok::Plus:
        case Tok::Minus: return 4;
        case Tok::Eq:
        case Tok::Neq:
        case Tok::Gt:
        case Tok::Lt:
        case Tok::Geq:
        case Tok::Leq: return 3;
        case Tok::And: return 2;
        case Tok::Or: return 1;
        default: return 0;
    }
}

bool is_literal_or_name(Tok t) {
    return t == Tok::Int || t == Tok::Float || t == Tok::Boolean || t == Tok::String || t == Tok::Identifier;
}

// Longer chains grouped by hand would mostly meet the depth bound.
constexpr std::size_t MAX_CHAIN = 64;

// The text with a chain's links grouped by hand, ((a - b) + c) - d, when it is a chain of three to
// MAX_CHAIN + 1 operands joined by binary operators of one precedence level, each operand a literal, a
// name or a text in parentheses (so that no prefix operator or call takes in what follows it). Each
// ")" goes right before an operator, where neither a comment nor a literal can take it in.
std::optional<std::string> grouped_by_hand(std::string_view text) {
    auto tokens = tarnwick::expr::tokenize(text);
    if (!tokens) return std::nullopt;
    const std::vector<tarnwick::expr::Token>& t = *tokens;
    std::vector<std::size_t> operators;  // byte offsets
    int level = 0;
    for (std::size_t k = 0;;) {
        if (k < t.size() && t[k].kind == Tok::LParen) {
            int open = 0;
            do {
                if (t[k].kind == Tok::LParen) ++open;
                if (t[k].kind == Tok::RParen) --open;
                ++k;
            } while (open > 0 && k < t.size());
            if (open > 0) return std::nullopt;
        } else if (k < t.size() && is_literal_or_name(t[k].kind)) {
            ++k;
        } else {
            return std::nullopt;
        }
        if (k == t.size()) break;
        const int mine = binary_level(t[k].kind);
        if (mine == 0 || (level != 0 && mine != level) || operators.size() == MAX_CHAIN) return std::nullopt;
        level = mine;
        operators.push_back(t[k].offset);
        ++k;
    }
    if (operators.size() < 2) return std::nullopt;
    std::string grouped(operators.size() - 1, '(');
    std::size_t from = 0;
    for (std::size_t i = 1; i < operators.size(); ++i) {
        grouped += text.substr(from, operators[i] - from);
        grouped += ')';
        from = operators[i];
    }
    grouped += text.substr(from);
    return grouped;
}

bool refused_as_too_deep(const Result<tarnwick::expr::Expression>& compiled) {
    return compiled.error().message.starts_with("expression nested deeper than");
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

    // Grouping adds levels of nesting, which may pass the depth bound.
    if (auto grouped = grouped_by_hand(text)) {
        auto by_hand = Expression::compile(*grouped);
        if (!by_hand) {
            tarnwick::fuzz::require(refused_as_too_deep(by_hand), "a chain that compiles compiles grouped by hand");
        } else {
            require_alike(first, by_hand->evaluate(variables), "grouping a chain by hand adds no work",
                          "a chain grouped by hand is the same expression");
        }
    }

    // The ")" goes on a line of its own so that a comment ending the text does not take it in.
    auto in_parentheses = Expression::compile("(" + std::string(text) + "\n)");
    if (!in_parentheses) {
        tarnwick::fuzz::require(refused_as_too_deep(in_parentheses), "a text that compiles compiles in parentheses");
        return 0;
    }
    require_alike(first, in_parentheses->evaluate(variables), "parentheses add no work",
                  "parentheses change no outcome");
    return 0;
}
