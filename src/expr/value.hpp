// Values of the rule expression language: six types, strict equality, and the two printed forms
// (the text that str::from gives and the typed form that error messages show).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::expr {

// In the order of Value's alternatives.
enum class Type : std::uint8_t { String, Float, Int, Boolean, Tuple, Empty };

struct Empty {
    friend bool operator==(Empty, Empty) = default;
};

class Value;
using Tuple = std::vector<Value>;

class Value {
public:
    Value() = default;
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(double f) : v_(f) {}
    Value(std::int64_t i) : v_(i) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(bool b) : v_(b) {}
    Value(Tuple t) : v_(std::move(t)) {}
    Value(Empty) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_string() const { return type() == Type::String; }
    bool is_float() const { return type() == Type::Float; }
    bool is_int() const { return type() == Type::Int; }
    bool is_number() const { return is_int() || is_float(); }
    bool is_boolean() const { return type() == Type::Boolean; }
    bool is_tuple() const { return type() == Type::Tuple; }

    // Unchecked accessors: callers test the type first.
    const std::string& as_string() const { return *std::get_if<std::string>(&v_); }
    double as_float() const { return *std::get_if<double>(&v_); }
    std::int64_t as_int() const { return *std::get_if<std::int64_t>(&v_); }
    bool as_boolean() const { return *std::get_if<bool>(&v_); }
    const Tuple& as_tuple() const { return *std::get_if<Tuple>(&v_); }
    // For operators and functions that take their operand over instead of copying it.
    std::string& as_string() { return *std::get_if<std::string>(&v_); }
    Tuple& as_tuple() { return *std::get_if<Tuple>(&v_); }
    // An int or a float as a float.
    double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_float(); }

private:
    std::variant<std::string, double, std::int64_t, bool, Tuple, Empty> v_{Empty{}};
};

// Same type and same value; tuples element by element; NaN equals nothing.
bool equal(const Value& a, const Value& b);

// "string", "float", "int", "boolean", "tuple", "empty".
std::string_view type_name(Type type);
// "String", "Float", ...: the spelling inside error messages.
std::string_view type_label(Type type);

// The value's text: a string as it is, numbers in their shortest exact form (floats keep a ".0"),
// tuples as "(1, \"a\")", empty as "()". With a `limit`, writing stops soon after the text has
// grown beyond it (the caller refuses such a text).
std::string to_text(const Value& value, std::size_t limit = static_cast<std::size_t>(-1));
// The typed form used in error messages: Int(3), Float(2.5), String("a"), Tuple([Int(1)]), Empty.
// A value whose form is longer than MAX_QUOTED_BYTES is cut there and ends with CUT_MARKER, so that
// an error over a huge value does not put megabytes into a log line.
inline constexpr std::size_t MAX_QUOTED_BYTES = 1024;
inline constexpr std::string_view CUT_MARKER = "...(cut)";
std::string debug_text(const Value& value);
// The same for the elements of a tuple that is not held as one value (a function's arguments).
std::string debug_text(std::span<const Value> tuple);
// A name or other text of the expression for an error message, cut like a value.
std::string quoted_name(std::string_view name);
// to_text of a tuple not held as one value.
std::string to_text(std::span<const Value> tuple, std::size_t limit = static_cast<std::size_t>(-1));
// A float's text: 64.0, 2.5, 1e+300, inf, -inf, NaN.
std::string float_text(double f);

}  // namespace tarnwick::expr
