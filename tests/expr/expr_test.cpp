// The expression language: texts compiled and evaluated, one table per behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "expr/expression.hpp"

namespace tarnwick::expr {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// `s` written `n` times.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

enum class Outcome { Value, EvalError, CompileError };

struct Case {
    std::string text;
    Outcome outcome;
    Value want;         // Outcome::Value
    std::string error;  // Outcome::EvalError: the whole message
};

Case gives(std::string text, Value want) { return {std::move(text), Outcome::Value, std::move(want), {}}; }
Case fails(std::string text, std::string error) { return {std::move(text), Outcome::EvalError, {}, std::move(error)}; }
Case refused(std::string text) { return {std::move(text), Outcome::CompileError, {}, {}}; }

// Like equal(), but NaN matches NaN so that a case can ask for it.
bool same(const Value& a, const Value& b) {
    if (a.is_float() && b.is_float() && std::isnan(a.as_float()) && std::isnan(b.as_float())) return true;
    if (a.is_tuple() && b.is_tuple()) {
        if (a.as_tuple().size() != b.as_tuple().size()) return false;
        for (std::size_t i = 0; i < a.as_tuple().size(); ++i)
            if (!same(a.as_tuple()[i], b.as_tuple()[i])) return false;
        return true;
    }
    return equal(a, b);
}

const std::vector<Variable> VARIABLES = {
    {"x", Value(10)},
    {"f", Value(2.5)},
    {"s", Value("héllo")},
    {"t", Value(Tuple{Value(1), Value("a"), Value(2.0)})},
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("expression: " + c.text);
        auto compiled = Expression::compile(c.text);
        if (c.outcome == Outcome::CompileError) {
            EXPECT_FALSE(compiled.ok());
            continue;
        }
        ASSERT_TRUE(compiled.ok()) << compiled.error().message;
        auto value = compiled->evaluate(VARIABLES);
        if (c.outcome == Outcome::EvalError) {
            ASSERT_FALSE(value.ok()) << debug_text(*value);
            EXPECT_EQ(value.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(value.ok()) << value.error().message;
        EXPECT_TRUE(same(*value, c.want)) << "got " << debug_text(*value) << ", want " << debug_text(c.want);
    }
}

TEST(Expr, PrecedenceAndGrouping) {
    run({
        gives("", Value()),
        gives("()", Value()),
        gives("1 + 2 * 3", Value(7)),
        gives("(1 + 2) * 3", Value(9)),
        gives("-2 ^ 2", Value(-4.0)),
        gives("2 ^ 3 ^ 2", Value(64.0)),
        gives("10 - 4 - 3", Value(3)),
        gives("64 / 4 / 2", Value(8)),
        gives("-x - -3", Value(-7)),
        gives("--3", Value(3)),
        gives("- -x", Value(10)),
        gives("!!true", Value(true)),
        fails("!-x == -1", "Expected a Value::Boolean, but got Int(-10)."),
        gives("!true == false", Value(true)),
        gives("1 + 2 > 2 && 3 < 4 || false", Value(true)),
        gives("1, 2 + 3, \"a\"", Value(Tuple{Value(1), Value(5), Value("a")})),
        gives("(1, 2), 3", Value(Tuple{Value(Tuple{Value(1), Value(2)}), Value(3)})),
        gives("1; 2; x", Value(10)),
        gives("1, 2; 3", Value(3)),
        gives("1;", Value()),
        gives("((((x))))", Value(10)),
        // Calls bind the operand right of them, and group from the right.
        gives("len \"abc\" + 1", Value(4)),
        fails("math::abs -3", "Variable identifier is not bound to anything by context: math::abs."),
    });
}

// A separator with nothing before or after it stands beside an empty element: a tuple holds the
// empty value there, a chain gives its last element. Parentheses around a whole text change nothing.
TEST(Expr, RunsOfSeparatorsHaveEmptyElements) {
    const Value E;
    const auto tuple = [](std::vector<Value> items) { return Value(Tuple(std::move(items))); };
    std::vector<Case> cases = {
        gives(";", E),
        gives(",", tuple({E, E})),
        gives(";;1", Value(1)),
        gives(",,1", tuple({E, E, Value(1)})),
        gives("1,,,2", tuple({Value(1), E, E, Value(2)})),
        gives("1;;", E),
        gives("1,,", tuple({Value(1), E, E})),
        gives(";1", Value(1)),
        gives("1;;2", Value(2)),
        gives(";;;;;;6", Value(6)),
        gives(",,,,,,1", tuple({E, E, E, E, E, E, Value(1)})),
        gives(" ; ; x ", Value(10)),
        // Mixed: "," binds more tightly than ";".
        gives("1,2;3,4", tuple({Value(3), Value(4)})),
        gives(",;,", tuple({E, E})),
        gives(";,;", E),
        gives(",;", E),
        gives(";,", tuple({E, E})),
        gives("1,;,2", tuple({E, Value(2)})),
        fails("+  ; ,", "An operator expected 2 arguments, but got 0."),
        fails("1,;1 +", "An operator expected 2 arguments, but got 1."),
        // Inside parentheses and calls.
        gives("(;)", E),
        gives("(,,1), 2", tuple({tuple({E, E, Value(1)}), Value(2)})),
        gives("(1;;), 2", tuple({E, Value(2)})),
        gives("len(,,,)", Value(4)),
        gives("len(1,,2)", Value(3)),
        gives("len(,)", Value(2)),
        gives("len((,,,,,,1))", Value(7)),
        gives("typeof(;)", Value("empty")),
        gives("typeof(;;1)", Value("int")),
        gives("if(true,,2)", E),
        gives("if(false,(;),(;;2))", Value(2)),
        gives("len(1,,2);;len(,)", Value(2)),
        fails("max(1,,2)", "Expected a Value::Float or Value::Int, but got Empty."),
    };
    // Runs of every length up to 300, alone and around a value.
    for (std::size_t n = 1; n <= 300; n += n < 20 ? 1 : 17) {
        const std::string semicolons(n, ';');
        const std::string commas(n, ',');
        std::vector<Value> leading(n, E), trailing(n, E), alone(n + 1, E);
        leading.push_back(Value(1));
        trailing.insert(trailing.begin(), Value(1));
        cases.push_back(gives(semicolons, E));
        cases.push_back(gives(semicolons + "1", Value(1)));
        cases.push_back(gives("1" + semicolons, E));
        cases.push_back(gives("1" + semicolons + "2", Value(2)));
        cases.push_back(gives(commas, tuple(alone)));
        cases.push_back(gives(commas + "1", tuple(leading)));
        cases.push_back(gives("1" + commas, tuple(trailing)));
        cases.push_back(gives("len(" + commas + ")", Value(static_cast<std::int64_t>(n + 1))));
        cases.push_back(gives("len(" + commas + ");" + semicolons + "3", Value(3)));
    }
    run(cases);
    for (Case& c : cases) c.text = "(" + c.text + ")";
    run(cases);
}

// Texts far longer than any nesting: a megabyte of separators compiles and evaluates.
TEST(Expr, LongRunsOfSeparators) {
    const std::string commas(1 << 20, ',');
    auto compiled = Expression::compile("len(" + commas + ")");
    ASSERT_TRUE(compiled.ok()) << compiled.error().message;
    auto length = compiled->evaluate({});
    ASSERT_TRUE(length.ok()) << length.error().message;
    EXPECT_TRUE(same(*length, Value(std::int64_t{(1 << 20) + 1})));

    auto chain = Expression::compile(std::string(1'000'000, ';') + "7");
    ASSERT_TRUE(chain.ok()) << chain.error().message;
    auto last = chain->evaluate({});
    ASSERT_TRUE(last.ok()) << last.error().message;
    EXPECT_TRUE(same(*last, Value(7)));
}

// A "-" or "!" after any operator is a prefix operator filling that operator's right operand; it
// takes everything that binds more tightly than itself, so -2 ^ 2 is -(2 ^ 2) wherever it stands.
TEST(Expr, PrefixOperatorAfterEveryOperator) {
    run({
        gives("7 + -2", Value(5)),
        gives("7 - -2", Value(9)),
        gives("7 * -2", Value(-14)),
        gives("7 / -2", Value(-3)),
        gives("7 % -2", Value(1)),
        gives("2 ^ -1", Value(0.5)),
        gives("1 == -1", Value(false)),
        gives("1 != -1", Value(true)),
        gives("1 > -1", Value(true)),
        gives("1 < -1", Value(false)),
        gives("1 >= -1", Value(true)),
        gives("1 <= -1", Value(false)),
        fails("true && -1", "Expected a Value::Boolean, but got Int(-1)."),
        fails("false || -1", "Expected a Value::Boolean, but got Int(-1)."),
        gives("1, -1", Value(Tuple{Value(1), Value(-1)})),
        gives("1; -1", Value(-1)),
        fails("1 + !true", "Expected a Value::Number or a Value::String, but got Boolean(false)."),
        fails("1 - !true", "Expected a Value::Float or Value::Int, but got Boolean(false)."),
        fails("1 * !true", "Expected a Value::Float or Value::Int, but got Boolean(false)."),
        fails("1 / !true", "Expected a Value::Float or Value::Int, but got Boolean(false)."),
        fails("1 % !true", "Expected a Value::Float or Value::Int, but got Boolean(false)."),
        fails("2 ^ !true", "Expected a Value::Float or Value::Int, but got Boolean(false)."),
        gives("true == !false", Value(true)),
        gives("true != !true", Value(true)),
        fails("1 > !true", "Expected a Value::Number or a Value::String, but got Boolean(false)."),
        fails("1 < !true", "Expected a Value::Number or a Value::String, but got Boolean(false)."),
        fails("1 >= !true", "Expected a Value::Number or a Value::String, but got Boolean(false)."),
        fails("1 <= !true", "Expected a Value::Number or a Value::String, but got Boolean(false)."),
        gives("true && !false", Value(true)),
        gives("false || !false", Value(true)),
        gives("1, !true", Value(Tuple{Value(1), Value(false)})),
        gives("1; !true", Value(false)),
        // Assignments compile with a prefix operator on their right and fail as every assignment does.
        fails("x = -1", "Cannot manipulate context"),
        fails("x += -1", "Cannot manipulate context"),
        fails("x -= -1", "Cannot manipulate context"),
        fails("x *= -1", "Cannot manipulate context"),
        fails("x /= -1", "Cannot manipulate context"),
        fails("x %= -1", "Cannot manipulate context"),
        fails("x ^= -1", "Cannot manipulate context"),
        fails("x &&= !true", "Cannot manipulate context"),
        fails("x ||= !true", "Cannot manipulate context"),
    });
}

TEST(Expr, PowerWithNegations) {
    run({
        gives("2 ^ - 1", Value(0.5)),
        gives("x ^ -1", Value(0.1)),
        gives("2 ^ -3 * x", Value(1.25)),  // (2 ^ -3) * 10
        gives("2 ^ -x", Value(1.0 / 1024)),
        gives("2 ^ -(1 + 1)", Value(0.25)),
        gives("2 ^ - -2", Value(4.0)),
        gives("-2 ^ 2", Value(-4.0)),  // -(2 ^ 2)
        gives("- -2 ^ 2", Value(4.0)),
        gives("(-2) ^ 2", Value(4.0)),
        gives("-2 ^ -2", Value(-0.25)),         // -(2 ^ -2)
        gives("2 ^ 3 ^ 2", Value(64.0)),        // (2 ^ 3) ^ 2
        gives("2 ^ 2 ^ -1", Value(0.25)),       // (2 ^ 2) ^ -1
        gives("-2 ^ 3 ^ 2", Value(-64.0)),      // -((2 ^ 3) ^ 2)
        gives("-2 ^ 2 ^ -1", Value(-0.25)),     // -((2 ^ 2) ^ -1)
        gives("2 ^ -1 ^ 2", Value(0.5)),        // 2 ^ -(1 ^ 2)
        gives("2 ^ -2 ^ 3", Value(1.0 / 256)),  // 2 ^ -(2 ^ 3)
        gives("4 ^ -2 ^ -1", Value(0.5)),       // 4 ^ -(2 ^ -1) = 4 ^ -0.5
        gives("2 ^ -1 * 4", Value(2.0)),        // (2 ^ -1) * 4
        gives("2 ^ -1 + 1", Value(1.5)),
        gives("1 - 2 ^ -1", Value(0.5)),
        gives("2 * -2 ^ 2", Value(-8.0)),       // 2 * -(2 ^ 2)
        gives("2 ^ -len \"ab\"", Value(0.25)),  // the call binds its operand first
        fails("!true ^ 2", "Expected a Value::Float or Value::Int, but got Boolean(true)."),  // !(true ^ 2)
        fails("2 ^ !true == 1", "Expected a Value::Float or Value::Int, but got Boolean(false)."),
    });
}

TEST(Expr, OperatorsMissingOperandsCompileButFail) {
    run({
        fails("1 +", "An operator expected 2 arguments, but got 1."),
        fails("* 2", "An operator expected 2 arguments, but got 1."),
        fails("1 + * 2", "An operator expected 2 arguments, but got 1."),
        fails("-", "An operator expected 1 arguments, but got 0."),
        fails("!", "An operator expected 1 arguments, but got 0."),
    });
}

TEST(Expr, IntAndFloatArithmetic) {
    run({
        gives("7 / 2", Value(3)),
        gives("-7 / 2", Value(-3)),
        gives("7.0 / 2", Value(3.5)),
        gives("-7 % 3", Value(-1)),
        gives("7 % -3", Value(1)),
        gives("7.5 % 2", Value(1.5)),
        gives("1 + 0.5", Value(1.5)),
        gives("2 * 1.5", Value(3.0)),
        gives("2 ^ 10", Value(1024.0)),
        gives("1.0 / 0", Value(INF)),
        gives("-1 / 0.0", Value(-INF)),
        gives("0.0 / 0", Value(NAN_)),
        gives("\"a\" + \"b\"", Value("ab")),
        fails("1 / 0", "Error dividing 1 / 0"),
        fails("1 % 0", "Error modulating 1 % 0"),
        fails("\"a\" + 1", "The operator + was called with a wrong combination of types: String, Int"),
        fails("\"a\" - \"b\"", "Expected a Value::Float or Value::Int, but got String(\"a\")."),
        fails("true + 1", "Expected a Value::Number or a Value::String, but got Boolean(true)."),
        fails("-\"a\"", "Expected a Value::Float or Value::Int, but got String(\"a\")."),
        fails("(1, 2) * 2", "Expected a Value::Float or Value::Int, but got Tuple([Int(1), Int(2)])."),
    });
}

TEST(Expr, IntegerOverflowIsAnError) {
    run({
        gives("9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())),
        gives("-9223372036854775807 - 1", Value(std::numeric_limits<std::int64_t>::min())),
        fails("9223372036854775807 + 1", "Error adding 9223372036854775807 + 1"),
        fails("-9223372036854775807 - 2", "Error subtracting -9223372036854775807 - 2"),
        fails("4611686018427387904 * 2", "Error multiplying 4611686018427387904 * 2"),
        fails("-(-9223372036854775807 - 1)", "Error negating --9223372036854775808"),
        fails("(-9223372036854775807 - 1) / -1", "Error dividing -9223372036854775808 / -1"),
        gives("(-9223372036854775807 - 1) % -1", Value(0)),
        fails("math::abs(-9223372036854775807 - 1)", "Error negating --9223372036854775808"),
        gives("shl(1, 63)", Value(std::numeric_limits<std::int64_t>::min())),
        gives("shl(1, 64)", Value(1)),
        gives("shl(1, -1)", Value(std::numeric_limits<std::int64_t>::min())),
        gives("shr(-8, 1)", Value(-4)),
        gives("shr(-1, 200)", Value(-1)),
    });
}

TEST(Expr, LiteralClassification) {
    run({
        gives("9223372036854775808", Value(9223372036854775808.0)),
        gives("0x1F", Value(31)),
        gives("0x7fffffffffffffff", Value(std::numeric_limits<std::int64_t>::max())),
        gives("1e3", Value(1000.0)),
        gives("1e-3", Value(0.001)),
        gives("2.5e+4", Value(25000.0)),
        gives("1E-3-1", Value(0.001 - 1)),
        gives(".5", Value(0.5)),
        gives("2.", Value(2.0)),
        gives("007", Value(7)),
        gives("1e400", Value(INF)),
        gives("inf", Value(INF)),
        gives("-Infinity", Value(-INF)),
        gives("NaN", Value(NAN_)),
        gives("true", Value(true)),
        gives("\"a \\\"b\\\" \\\\\"", Value("a \"b\" \\")),
        fails("2x", "Variable identifier is not bound to anything by context: 2x."),
        fails("True", "Variable identifier is not bound to anything by context: True."),
        fails("0x", "Variable identifier is not bound to anything by context: 0x."),
        fails("x2 - 3", "Variable identifier is not bound to anything by context: x2."),
        gives("x - 3", Value(7)),
        gives("x-3", Value(7)),
        refused("1 e-3"),
    });
}

TEST(Expr, EqualityAndComparison) {
    run({
        gives("1 == 1.0", Value(false)),
        gives("1 != 1.0", Value(true)),
        gives("1 == 1", Value(true)),
        gives("\"a\" == 1", Value(false)),
        gives("nan == nan", Value(false)),
        gives("nan != nan", Value(true)),
        gives("(1, \"a\") == (1, \"a\")", Value(true)),
        gives("(1, 2) == (1, 2.0)", Value(false)),
        gives("(1, nan) == (1, nan)", Value(false)),
        gives("() == ()", Value(true)),
        gives("1 < 1.5", Value(true)),
        gives("\"a\" < \"b\"", Value(true)),
        gives("\"B\" < \"a\"", Value(true)),
        gives("2 >= 2", Value(true)),
        gives("nan <= 1", Value(false)),
        gives("nan >= nan", Value(false)),
        gives("9007199254740993 > 9007199254740992", Value(true)),
        fails("\"a\" < 1", "The operator < was called with a wrong combination of types: String, Int"),
        fails("true < false", "Expected a Value::Number or a Value::String, but got Boolean(true)."),
    });
}

TEST(Expr, LogicEvaluatesBothSides) {
    run({
        gives("true && !false", Value(true)),
        gives("false || true", Value(true)),
        fails("true && 1", "Expected a Value::Boolean, but got Int(1)."),
        fails("false && (1 / 0 == 0)", "Error dividing 1 / 0"),
        fails("true || y", "Variable identifier is not bound to anything by context: y."),
        fails("!1", "Expected a Value::Boolean, but got Int(1)."),
        fails("if(true, 1, 1 / 0)", "Error dividing 1 / 0"),
    });
}

TEST(Expr, Functions) {
    run({
        gives("if(1 > 0, 10, 20)", Value(10)),
        gives("if(false, 10, \"b\")", Value("b")),
        fails("if(1, 10, 20)", "Expected a Value::Boolean, but got Int(1)."),
        fails("if(true, 10)", "Expected a Value::Tuple of length 3, but got Tuple([Boolean(true), Int(10)])."),
        gives("max(1, 2.5, 2)", Value(2.5)),
        gives("min(1, 2.5)", Value(1)),
        gives("max(3, 2.5)", Value(3)),
        gives("max(2, 2.0)", Value(2.0)),
        gives("max(-1e19, -2e19)", Value(-1e19)),
        gives("min(1e19, 2e19)", Value(1e19)),
        gives("max(1, nan)", Value(1)),
        gives("max(nan, nan)", Value(NAN_)),
        fails("max(1)", "Expected a Value::Tuple, but got Int(1)."),
        fails("min(1, \"a\")", "Expected a Value::Float or Value::Int, but got String(\"a\")."),
        gives("len(\"héllo\")", Value(6)),
        gives("len(t)", Value(3)),
        gives("len(1, 2)", Value(2)),
        fails("len(1)", "Expected one of String, Tuple, but got Int(1)."),
        gives("typeof(1)", Value("int")),
        gives("typeof(1.0)", Value("float")),
        gives("typeof(\"\")", Value("string")),
        gives("typeof(true)", Value("boolean")),
        gives("typeof(1, 2)", Value("tuple")),
        gives("typeof(())", Value("empty")),
        gives("contains(t, \"a\")", Value(true)),
        gives("contains(t, 2)", Value(false)),
        gives("contains((1, 2), 2)", Value(true)),
        fails("contains(t, ())", "Expected one of String, Int, Float, Boolean, but got Empty."),
        fails("contains(1, 1)", "Expected a Value::Tuple, but got Int(1)."),
        gives("contains_any(t, (5, 2.0))", Value(true)),
        gives("contains_any(t, (5, 2))", Value(false)),
        gives("floor(2.7)", Value(2.0)),
        gives("floor(2)", Value(2.0)),
        gives("round(2.5)", Value(3.0)),
        gives("round(-2.5)", Value(-3.0)),
        gives("ceil(2.1)", Value(3.0)),
        fails("floor(\"a\")", "Expected a Value::Float or Value::Int, but got String(\"a\")."),
        gives("math::abs(-3)", Value(3)),
        gives("math::abs(-3.5)", Value(3.5)),
        gives("math::ln(1)", Value(0.0)),
        gives("math::log(8, 2)", Value(3.0)),
        gives("math::pow(2, 3)", Value(8.0)),
        gives("math::hypot(3, 4)", Value(5.0)),
        gives("math::atan2(1, 0) == math::asin(1)", Value(true)),
        gives("math::sqrt(-1)", Value(NAN_)),
        gives("math::is_nan(nan)", Value(true)),
        gives("math::is_finite(1)", Value(true)),
        gives("math::is_infinite(-inf)", Value(true)),
        gives("math::is_normal(0)", Value(false)),
        gives("str::to_uppercase(\"abc é\")", Value("ABC É")),
        gives("str::to_lowercase(\"ÀB\")", Value("àb")),
        gives("str::trim(\" \u00a0a\u3000\")", Value("a")),
        gives("str::from(2.0)", Value("2.0")),
        gives("str::from(1, \"a\")", Value("(1, \"a\")")),
        gives("str::from(\"a\")", Value("a")),
        gives("str::substring(\"héllo\", 3)", Value("llo")),
        gives("str::substring(\"héllo\", 0, 3)", Value("hé")),
        gives("str::substring(\"abc\", 3)", Value("")),
        fails("str::substring(\"héllo\", 2)", "Tried to access a tuple or string at an invalid index"),
        fails("str::substring(\"abc\", -1)", "Tried to access a tuple or string at an invalid index"),
        fails("str::substring(\"abc\", 4)", "Tried to access a tuple or string at an invalid index"),
        fails("str::substring(\"abc\", 0, 4)", "Tried to access a tuple or string at an invalid index"),
        fails("str::substring(\"abc\", 2, 1)", "Tried to access a tuple or string at an invalid index"),
        fails("str::substring(\"abc\")", "Expected a Value::Tuple, but got String(\"abc\")."),
        fails("str::substring(\"abc\", 1, 2, 3)",
              "Expected a Value::Tuple of length 2 to 3, but got Tuple([String(\"abc\"), Int(1), Int(2), Int(3)])."),
        fails("str::trim(1)", "Expected a Value::String, but got Int(1)."),
        gives("bitand(12, 10)", Value(8)),
        gives("bitor(12, 10)", Value(14)),
        gives("bitxor(12, 10)", Value(6)),
        gives("bitnot(0)", Value(-1)),
        fails("bitand(1, 1.0)", "Expected a Value::Int, but got Float(1.0)."),
        fails("nosuch(1)", "Function identifier is not bound to anything by context: nosuch."),
        fails("nosuch(1 / 0)", "Error dividing 1 / 0"),
        gives("max(1, 2, 3, 4, 5, 6.5)", Value(6.5)),
    });
}

TEST(Expr, CommentsAndCallsWithoutParentheses) {
    run({
        gives("1 // comment", Value(1)),
        gives("1 /* a */ + 2", Value(3)),
        gives("1 /* a\n b */ + // c\n 2", Value(3)),
        gives("len \"abc\" + 1", Value(4)),
        gives("typeof typeof 1", Value("string")),
        gives("str::from len \"ab\"", Value("2")),
        gives("-len \"ab\"", Value(-2)),
        gives("len \"ab\" ^ 2", Value(4.0)),
    });
}

TEST(Expr, CompileErrors) {
    run({
        refused("1 /* a"),
        refused("a & b"),
        refused("1 and 1"),
        refused("1 | 1"),
        refused("\"abc"),
        refused("\"a\\n\""),
        refused("(1"),
        refused("1)"),
        refused(")("),
        refused("1 2"),
        refused("x 1 2"),
        refused("(1)(2)"),
        refused("1 !x"),
        refused("\"a\" \"b\""),
        refused(std::string("\xff")),
    });
}

TEST(Expr, VariablesAreReadOnly) {
    run({
        gives("x * f", Value(25.0)),
        gives("s", Value("héllo")),
        fails("y", "Variable identifier is not bound to anything by context: y."),
        fails("x = 1", "Cannot manipulate context"),
        fails("x += 1", "Cannot manipulate context"),
        fails("x &&= true; 1", "Cannot manipulate context"),
        fails("y = 1 / 0", "Error dividing 1 / 0"),
    });
}

// Deep texts are refused when compiled; nothing may recurse once per character.
TEST(Expr, NestingIsBounded) {
    auto nested = [](std::size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    EXPECT_FALSE(Expression::compile(nested(10'000)).ok());
    auto ok = Expression::compile(nested(100));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(same(*ok->evaluate({}), Value(1)));

    std::string negations(100'000, '-');
    EXPECT_FALSE(Expression::compile(negations + "1").ok());
    std::string calls;
    for (int i = 0; i < 10'000; ++i) calls += "f ";
    EXPECT_FALSE(Expression::compile(calls + "1").ok());

    // A chain of one operator is one level however long.
    std::string sum = "1";
    for (int i = 0; i < 100'000; ++i) sum += "+1";
    auto long_sum = Expression::compile(sum);
    ASSERT_TRUE(long_sum.ok()) << long_sum.error().message;
    EXPECT_TRUE(same(*long_sum->evaluate({}), Value(100'001)));
    std::string tuple = "1";
    for (int i = 0; i < 100'000; ++i) tuple += ",1";
    auto wide = Expression::compile(tuple);
    ASSERT_TRUE(wide.ok());
    auto value = wide->evaluate({});
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->as_tuple().size(), 100'001u);
}

// The refusal of a text that goes deeper than MAX_DEPTH: it names the byte of the token that takes
// the tree past the bound. That is the token of the node past it, or the operator that moves its
// left operand, and all under it, one level down.
std::string nested_too_deep_at(std::size_t byte) {
    return fmt::format("expression nested deeper than {} at byte {}", MAX_DEPTH, byte);
}

// Real nesting (parentheses, prefix operators, calls, right operands, "=" which groups from the
// right) counts every level: a text whose deepest node is at depth MAX_DEPTH compiles, one level
// more is refused. The links of a chain count nothing, so a chain compiles at any depth its
// operands may have.
TEST(Expr, NestingIsBoundedExactly) {
    const std::string chain_of_ones = "1" + repeat(" + 1", 1000);
    // Each text has its deepest node at `depth` (the whole text is depth 1).
    struct Case {
        const char* name;
        std::function<std::string(std::size_t depth)> text;
        std::size_t refused_at;  // the byte the refusal names at depth MAX_DEPTH + 1
    };
    const Case cases[] = {
        {"parentheses", [&](std::size_t d) { return repeat("(", d - 2) + "1" + repeat(")", d - 2); }, 255},
        {"negations", [&](std::size_t d) { return repeat("-", d - 2) + "1"; }, 255},
        {"nots", [&](std::size_t d) { return repeat("!", d - 2) + "true"; }, 255},
        {"calls", [&](std::size_t d) { return repeat("f ", d - 2) + "1"; }, 510},
        // The last "=" puts its target one level below itself.
        {"assignments", [&](std::size_t d) { return repeat("a = ", d - 2) + "1"; }, 1018},
        {"right operands", [&](std::size_t d) { return chain_of_ones + " - " + repeat("-", d - 3) + "1"; }, 4258},
        // The first "+" takes the lone 1 before it one level down.
        {"chain in parentheses", [&](std::size_t d) { return repeat("(", d - 3) + chain_of_ones + repeat(")", d - 3); },
         256},
        {"chains in right operands",
         [&](std::size_t d) {
             const std::size_t levels = (d - 2) / 3;  // each a sum, its product and the parentheses
             return repeat("1 + 1 * (", levels) + repeat("-", (d - 2) % 3) + "1" + repeat(")", levels);
         },
         765},
        // The "+" takes all the parentheses one level down.
        {"parentheses as a left operand",
         [&](std::size_t d) { return repeat("(", d - 3) + "1" + repeat(")", d - 3) + " + 1"; }, 510},
        // The "," has an empty element left of it, one level below the tuple.
        {"element left out", [&](std::size_t d) { return repeat("(", d - 3) + ",1" + repeat(")", d - 3); }, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto deepest = Expression::compile(c.text(MAX_DEPTH));
        EXPECT_TRUE(deepest.ok()) << deepest.error().message;
        auto deeper = Expression::compile(c.text(MAX_DEPTH + 1));
        ASSERT_FALSE(deeper.ok());
        EXPECT_EQ(deeper.error().message, nested_too_deep_at(c.refused_at));
    }
    // Flat at two levels: a chain of products, and a chain of products of negations. Compound
    // assignments group from the left, so a run of them is one level too: it compiles however long
    // and fails as any assignment does.
    run({
        gives("1" + repeat(" + 2 * 3", 100'000), Value(600'001)),
        gives("1" + repeat(" - 2 * -3 ^ 2", 100'000), Value(1.0 + 1'800'000.0)),
        fails("a" + repeat(" += 1 -= b *= 2 &&= true", 25'000), "Cannot manipulate context"),
    });
}

// A call written with parentheses is two levels (the call, then its parentheses) and three with
// more than one argument (the arguments form a tuple), wherever the nesting runs through it.
TEST(Expr, NestedCallsCountTheirParenthesesAndArguments) {
    auto nested = [](std::string_view open, std::string_view core, std::string_view close, std::size_t n) {
        return repeat(open, n) + std::string(core) + repeat(close, n);
    };
    struct Case {
        const char* name;
        std::string text;
        std::string refusal;  // empty: it compiles
    };
    // The innermost value's depth: 1 for the text, 2 for a lone value, plus what the calls add. A
    // value in a first argument goes one level down with each "," after it, so such a text is
    // refused at the "," of its outermost call.
    const Case cases[] = {
        {"127 one-argument calls: 2 + 2 * 127 = 256", nested("math::abs(", "1", ")", 127), ""},
        {"128 one-argument calls: 258, refused at the 128th parenthesis", nested("math::abs(", "1", ")", 128),
         nested_too_deep_at(1279)},
        {"84 calls in a first argument, two negations: 2 + 3 * 84 + 2 = 256", nested("math::pow(", "--1", ", 2)", 84),
         ""},
        {"84 calls in a first argument, three negations: 257", nested("math::pow(", "---1", ", 2)", 84),
         nested_too_deep_at(1176)},
        {"85 calls in a first argument: 257", nested("math::pow(", "1", ", 2)", 85), nested_too_deep_at(1187)},
        {"84 calls in a second argument: 256", nested("math::pow(1, ", "--1", ")", 84), ""},
        {"84 calls in a second argument: 257, refused at the value", nested("math::pow(1, ", "---1", ")", 84),
         nested_too_deep_at(1095)},
        {"84 three-argument calls: 256", nested("if(true, ", "--1", ", 0)", 84), ""},
        {"84 three-argument calls: 257, refused at the value", nested("if(true, ", "---1", ", 0)", 84),
         nested_too_deep_at(759)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto compiled = Expression::compile(c.text);
        if (c.refusal.empty()) {
            ASSERT_TRUE(compiled.ok()) << compiled.error().message;
            auto value = compiled->evaluate({});
            EXPECT_TRUE(value.ok()) << value.error().message;
        } else {
            ASSERT_FALSE(compiled.ok());
            EXPECT_EQ(compiled.error().message, c.refusal);
        }
    }
}

// ---- chains of one precedence level

using Term = std::string (*)(std::size_t i);

// term(0) op term(1) op ... op term(n - 1), flat.
std::string chain(std::string_view op, Term term, std::size_t n) {
    std::string out = term(0);
    for (std::size_t i = 1; i < n; ++i) out += fmt::format(" {} {}", op, term(i));
    return out;
}

// The same grouped by hand: ((a op b) op c) op d.
std::string grouped_chain(std::string_view op, Term term, std::size_t n) {
    std::string out = std::string(n - 1, '(') + term(0);
    for (std::size_t i = 1; i < n; ++i) out += fmt::format(" {} {})", op, term(i));
    return out;
}

Result<Value> evaluate(const std::string& text) {
    auto compiled = Expression::compile(text);
    if (!compiled) return Error("does not compile: " + compiled.error().message);
    return compiled->evaluate(VARIABLES);
}

// The same value, or errors with the same message.
::testing::AssertionResult same_outcome(const Result<Value>& got, const Result<Value>& want) {
    if (got.ok() && want.ok() && same(*got, *want)) return ::testing::AssertionSuccess();
    if (!got.ok() && !want.ok() && got.error().message == want.error().message) return ::testing::AssertionSuccess();
    auto text = [](const Result<Value>& v) { return v.ok() ? debug_text(*v) : "error: " + v.error().message; };
    return ::testing::AssertionFailure() << "got " << text(got) << ", want " << text(want);
}

// What the chain of each length in `lengths` (ascending) gives when grouped from the left, one
// operator at a time: every step evaluates "l op r" with the value so far as l, and the first
// error ends the fold as it ends a nested evaluation. A string so far is appended to here rather
// than bound as l, which would copy it at every step.
std::vector<Result<Value>> fold(std::string_view op, Term term, const std::vector<std::size_t>& lengths) {
    auto step = Expression::compile(fmt::format("l {} r", op));
    std::unordered_map<std::string, Result<Value>> values;  // of the terms, most of which repeat
    auto value_of = [&values](const std::string& term) {
        auto known = values.find(term);
        return known != values.end() ? known->second : values.emplace(term, evaluate(term)).first->second;
    };
    std::vector<Result<Value>> outcomes;
    Result<Value> so_far = value_of(term(0));
    for (std::size_t n = 1; outcomes.size() < lengths.size(); ++n) {
        if (n == lengths[outcomes.size()]) outcomes.push_back(so_far);
        if (!so_far) continue;
        auto right = value_of(term(n));
        if (!right) {
            so_far = std::move(right);
        } else if (op == "+" && so_far->is_string() && right->is_string()) {
            so_far->as_string() += right->as_string();
        } else {
            const Variable operands[] = {{"l", *so_far}, {"r", *right}};
            so_far = step->evaluate(operands);
        }
    }
    return outcomes;
}

// The i-th of `items`, round and round.
template <class... Items>
std::string cycle(std::size_t i, Items... items) {
    const char* all[] = {items...};
    return all[i % sizeof...(items)];
}

struct Chain {
    const char* name;
    std::string_view op;
    Term term;
};

// Every binary operator, with operands that keep the values meaningful all along; comparisons fail
// from their second step on, a boolean being no number.
const Chain CHAINS[] = {
    {"AddInts", "+", [](std::size_t i) { return std::to_string(i); }},
    {"AddProducts", "+", [](std::size_t i) { return fmt::format("{} * {}", i % 10, i % 3); }},
    {"AddFloats", "+", [](std::size_t i) { return cycle(i, "-1", "1.5"); }},
    {"Concatenate", "+", [](std::size_t i) { return fmt::format("\"{}\"", static_cast<char>('a' + i % 26)); }},
    {"Subtract", "-", [](std::size_t i) { return std::to_string(i % 5); }},
    {"Multiply", "*", [](std::size_t i) { return cycle(i, "2", "-1", "0.5"); }},
    {"MultiplyUntilOverflow", "*", [](std::size_t) { return std::string("3"); }},
    {"Divide", "/", [](std::size_t i) { return i == 0 ? "1000000" : cycle(i, "2", "-1", "0.5"); }},
    {"Remainder", "%", [](std::size_t i) { return i == 0 ? "1000003" : cycle(i, "97", "-5", "2.5"); }},
    {"Power", "^", [](std::size_t i) { return i == 0 ? "2" : cycle(i, "1", "(-1)", "2", "0.5"); }},
    {"Equal", "==", [](std::size_t i) { return cycle(i, "1", "1", "true", "false"); }},
    {"NotEqual", "!=", [](std::size_t i) { return cycle(i, "\"a\"", "\"b\"", "true"); }},
    {"Greater", ">", [](std::size_t i) { return std::to_string(1'000'000 - i); }},
    {"LessStrings", "<", [](std::size_t i) { return fmt::format("\"{}\"", i); }},
    {"GreaterOrEqual", ">=", [](std::size_t i) { return cycle(i, "2", "2.5"); }},
    {"LessOrEqual", "<=", [](std::size_t i) { return std::to_string(i); }},
    {"And", "&&", [](std::size_t i) { return cycle(i, "true", "true", "false"); }},
    {"AndOfComparisons", "&&", [](std::size_t i) { return fmt::format("x != {}", -static_cast<int>(i)); }},
    {"Or", "||", [](std::size_t i) { return cycle(i, "false", "false", "true"); }},
    {"OrOfComparisons", "||", [](std::size_t i) { return fmt::format("x == {}", 3 + 7 * i); }},
};

class ChainOfOneOperator : public ::testing::TestWithParam<Chain> {};

// Around the depth bound and far beyond it a chain gives what the nested form gives, value or
// error; grouped by hand, a short one is the same expression. One test per operator, each within
// the sanitizer build's time limit.
TEST_P(ChainOfOneOperator, GivesTheNestedOutcomeAtAnyLength) {
    const Chain& c = GetParam();
    const std::vector<std::size_t> lengths = {255, 256, 10'000, 100'000};
    const auto want = fold(c.op, c.term, lengths);
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        SCOPED_TRACE(fmt::format("{} terms", lengths[k]));
        EXPECT_TRUE(same_outcome(evaluate(chain(c.op, c.term, lengths[k])), want[k]));
    }
    for (std::size_t n : {2, 3, 50}) {
        SCOPED_TRACE(fmt::format("{} terms grouped", n));
        const auto flat = evaluate(chain(c.op, c.term, n));
        EXPECT_TRUE(same_outcome(evaluate(grouped_chain(c.op, c.term, n)), flat));
        EXPECT_TRUE(same_outcome(flat, fold(c.op, c.term, {n}).front()));
    }
}

INSTANTIATE_TEST_SUITE_P(Expr, ChainOfOneOperator, ::testing::ValuesIn(CHAINS),
                         [](const ::testing::TestParamInfo<Chain>& info) { return std::string(info.param.name); });

// An error anywhere in a long chain fails the whole text, with the message of the nested form:
// the first error in evaluation order, every operand evaluated (no short-circuit).
TEST(Expr, ErrorInsideALongChain) {
    const std::string ones = "1" + repeat(" + 1", 5000);
    const std::string trues = "true" + repeat(" && true", 5000);
    const std::string falses = "false" + repeat(" || false", 5000);
    run({
        fails(ones + " + 1 / 0 + " + ones, "Error dividing 1 / 0"),
        fails("false && " + trues + " && (1 / 0 == 0) && " + trues, "Error dividing 1 / 0"),
        fails(falses + " || true || y || " + falses, "Variable identifier is not bound to anything by context: y."),
        fails(ones + " + \"a\" + " + ones, "The operator + was called with a wrong combination of types: Int, String"),
        fails("9223372036854775000" + repeat(" + 1", 10'000), "Error adding 9223372036854775807 + 1"),
        fails("\"a\" - 1 - 1 / 0" + repeat(" - 1", 10'000),
              "Expected a Value::Float or Value::Int, but got String(\"a\")."),
        fails(ones + " + + " + ones, "An operator expected 2 arguments, but got 1."),
        fails(repeat("+", 100'000) + "1", "An operator expected 2 arguments, but got 0."),
        fails(ones + " +", "An operator expected 2 arguments, but got 1."),
        fails(trues + " && 1 > 0 > 0", "Expected a Value::Number or a Value::String, but got Boolean(true)."),
    });
}

TEST(Expr, MembershipComparesAsEquality) {
    run({
        gives("contains_any((1, 2.0, \"a\", true), (2, 1.0, \"b\", false))", Value(false)),
        gives("contains_any((1, 2.0), (3, 2.0))", Value(true)),
        gives("contains_any((0.0, 1), (5, -0.0))", Value(true)),  // 0.0 == -0.0
        gives("contains_any((nan, 1), (nan, 2))", Value(false)),  // NaN equals nothing
        gives("contains_any((\"ab\", \"a\"), (\"b\", \"a\"))", Value(true)),
        gives("contains_any(((1, 2), 3), (1, 2))", Value(false)),  // a tuple element is never a plain value
        gives("contains_any((true, 1), (false, true))", Value(true)),
        fails("contains_any((1, 2), ())", "Expected a Value::Tuple, but got Empty."),
        fails("contains_any((1, 2), (1, ()))", "Expected one of String, Int, Float, Boolean, but got Empty."),
    });
}

// The sorted look-up agrees with comparing every pair, over mixed values with many repeats.
TEST(Expr, MembershipAgreesWithPairwiseEquality) {
    const char* pool[] = {"1",
                          "2",
                          "1.0",
                          "2.0",
                          "-0.0",
                          "0.0",
                          "0",
                          "nan",
                          "inf",
                          "-1",
                          "\"1\"",
                          "\"\"",
                          "\"a\"",
                          "true",
                          "false",
                          "(1, 2)",
                          "()",
                          "9223372036854775807",
                          "9.223372036854776e18"};
    std::uint64_t seed = 42;
    auto next = [&seed](std::size_t n) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::size_t>((seed >> 33) % n);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> hay, needles;
        for (std::size_t n = 2 + next(5); hay.size() < n;) hay.push_back(pool[next(std::size(pool))]);
        for (std::size_t n = 2 + next(3); needles.size() < n;) {
            std::string needle = pool[next(std::size(pool))];
            if (needle != "(1, 2)" && needle != "()") needles.push_back(needle);
        }
        auto tuple = [](const std::vector<std::string>& items) {
            std::string out = "(" + items.front();
            for (std::size_t i = 1; i < items.size(); ++i) out += ", " + items[i];
            return out + ")";
        };
        const std::string text = "contains_any(" + tuple(hay) + ", " + tuple(needles) + ")";
        SCOPED_TRACE(text);
        auto compiled = Expression::compile(text);
        ASSERT_TRUE(compiled.ok()) << compiled.error().message;
        auto got = compiled->evaluate({});
        ASSERT_TRUE(got.ok()) << got.error().message;
        bool want = false;
        for (const auto& h : hay)
            for (const auto& n : needles)
                want = want || equal(*Expression::compile(h)->evaluate({}), *Expression::compile(n)->evaluate({}));
        EXPECT_EQ(got->as_boolean(), want);
    }
}

// Work the text does not bound by itself (strings rewritten at every nesting level, quoting that
// doubles a text, float remainders across wide exponent gaps) stops at a limit that grows with the
// text; below it nothing changes.
TEST(Expr, WorkBeyondTheTextIsLimited) {
    auto nested = [](std::string_view open, std::string_view core, std::string_view close, int levels) {
        std::string out;
        for (int i = 0; i < levels; ++i) out += open;
        out += core;
        for (int i = 0; i < levels; ++i) out += close;
        return out;
    };
    const std::string limit_error = "The evaluation exceeds its work limit of";
    struct Limited {
        std::string text;
        bool stops;
    };
    const Limited cases[] = {
        // Every level quotes the text again, doubling its backslashes and quotes.
        {nested("str::from(", "\"\\\\\"", ",0)", 10), false},
        {nested("str::from(", "\"\\\\\"", ",0)", 80), true},
        // A long string rewritten at every level.
        {nested("str::to_uppercase ", "\"" + std::string(4000, 'a') + "\"", "", 5), false},
        // A few passes over a long literal, or the text of a long tuple literal: work of the size
        // of the text, never refused.
        {"len(" + nested("str::to_uppercase ", "\"" + std::string(20'000, 'a') + "\"", "", 4) + ") == 20000", false},
        {nested("str::to_lowercase ", "\"" + std::string(8'000, 'a') + "\u00c0\"", "", 6), false},
        {"str::from(" + nested("", "1", ",1", 40 * 1024 - 1) + ")", false},
        {"str::from(" + nested("", "1", ",1", 300 * 1024 - 1) + ")", false},
        {"str::from(" + nested("", "1.5", ",1.5", 100 * 1024 - 1) + ")", false},
        {nested("str::to_uppercase ", "\"" + std::string(4000, 'a') + "\"", "", 200), true},
        {nested("str::to_uppercase ", "\"" + std::string(2000, 'a') + "\u00c0\"", "", 100), true},
        {nested("\"x\" + (", "\"" + std::string(4000, 'a') + "\"", ")", 120), true},
        // Appending to the left string costs only what is appended.
        {nested("", "\"" + std::string(1000, 'a') + "\"", " + \"" + std::string(1000, 'b') + "\"", 200), false},
        {"1e308 % 3", false},
        {nested("", "1e308 % 3", ", 1e308 % 3", 40), true},
    };
    for (const Limited& c : cases) {
        SCOPED_TRACE(c.text.size() < 100 ? c.text : c.text.substr(0, 60) + " ... " + c.text.substr(c.text.size() - 30));
        auto compiled = Expression::compile(c.text);
        ASSERT_TRUE(compiled.ok()) << compiled.error().message;
        auto value = compiled->evaluate({});
        if (c.stops) {
            ASSERT_FALSE(value.ok());
            EXPECT_EQ(value.error().message.substr(0, limit_error.size()), limit_error);
        } else {
            EXPECT_TRUE(value.ok()) << value.error().message;
        }
    }
    // The same work fits in a longer text.
    const std::string padded = "1 /*" + std::string(200'000, ' ') + "*/; " + nested("", "1e308 % 3", ", 1e308 % 3", 40);
    EXPECT_TRUE(Expression::compile(padded)->evaluate({}).ok());
}

// An error quoting a huge value or name says what it is about in a bounded text.
TEST(Expr, ErrorsQuoteLongValuesCut) {
    std::string tuple = "if(0";
    for (int i = 1; i < 100'000; ++i) tuple += "," + std::to_string(i);
    tuple += ")";
    const std::string name(500'000, 'v');
    const std::string text = "\"" + std::string(100'000, 'a') + "\u00e9\" + 1";
    struct Cut {
        std::string text;
        std::string begins;
    };
    const Cut cases[] = {
        {tuple, "Expected a Value::Tuple of length 3, but got Tuple([Int(0), Int(1), Int(2), "},
        {name, "Variable identifier is not bound to anything by context: vvvv"},
        {name + "(1)", "Function identifier is not bound to anything by context: vvvv"},
        {text, "The operator + was called with a wrong combination of types: String, Int"},
        {"!" + text.substr(0, text.size() - 4), "Expected a Value::Boolean, but got String(\"aaaa"},
    };
    for (const Cut& c : cases) {
        auto value = Expression::compile(c.text)->evaluate({});
        ASSERT_FALSE(value.ok());
        const std::string& message = value.error().message;
        EXPECT_EQ(message.substr(0, c.begins.size()), c.begins);
        EXPECT_LE(message.size(), 2 * MAX_QUOTED_BYTES);
        if (message.size() > 200) {
            EXPECT_NE(message.find(CUT_MARKER), std::string::npos) << message;
        }
    }
    EXPECT_EQ(debug_text(Value(std::string(2000, 'a'))).size(), MAX_QUOTED_BYTES + CUT_MARKER.size());
}

// One compiled tree, evaluated by several threads at once, gives each its own result.
TEST(Expr, SharedTreeIsReadOnly) {
    auto compiled = Expression::compile("if(x > 5, x * 2, x - 1)");
    ASSERT_TRUE(compiled.ok());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const Variable vars[] = {{"x", Value(std::int64_t{i + t})}};
                auto v = compiled->evaluate(vars);
                std::int64_t x = i + t;
                if (!v.ok() || !v->is_int() || v->as_int() != (x > 5 ? x * 2 : x - 1)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwick::expr
