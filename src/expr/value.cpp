// Equality and printed forms of expression values.
#include "expr/value.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tarnwick::expr {

bool equal(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Type::String: return a.as_string() == b.as_string();
    case Type::Float: return a.as_float() == b.as_float();
    case Type::Int: return a.as_int() == b.as_int();
    case Type::Boolean: return a.as_boolean() == b.as_boolean();
    case Type::Tuple: {
        const Tuple& x = a.as_tuple();
        const Tuple& y = b.as_tuple();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i])) return false;
        return true;
    }
    case Type::Empty: return true;
    }
    return false;
}

std::string_view type_name(Type type) {
    switch (type) {
    case Type::String: return "string";
    case Type::Float: return "float";
    case Type::Int: return "int";
    case Type::Boolean: return "boolean";
    case Type::Tuple: return "tuple";
    case Type::Empty: return "empty";
    }
    return "empty";
}

std::string_view type_label(Type type) {
    switch (type) {
    case Type::String: return "String";
    case Type::Float: return "Float";
    case Type::Int: return "Int";
    case Type::Boolean: return "Boolean";
    case Type::Tuple: return "Tuple";
    case Type::Empty: return "Empty";
    }
    return "Empty";
}

std::string float_text(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", f);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void append_text(std::string& out, const Value& value, bool nested) {
    switch (value.type()) {
    case Type::String: out += nested ? quoted(value.as_string()) : value.as_string(); return;
    case Type::Float: out += float_text(value.as_float()); return;
    case Type::Int: out += fmt::format("{}", value.as_int()); return;
    case Type::Boolean: out += value.as_boolean() ? "true" : "false"; return;
    case Type::Tuple: {
        out += '(';
        bool first = true;
        for (const Value& item : value.as_tuple()) {
            if (!first) out += ", ";
            first = false;
            append_text(out, item, true);
        }
        out += ')';
        return;
    }
    case Type::Empty: out += "()"; return;
    }
}

void append_debug(std::string& out, const Value& value) {
    switch (value.type()) {
    case Type::String: out += "String(" + quoted(value.as_string()) + ")"; return;
    case Type::Float: out += "Float(" + float_text(value.as_float()) + ")"; return;
    case Type::Int: out += fmt::format("Int({})", value.as_int()); return;
    case Type::Boolean: out += value.as_boolean() ? "Boolean(true)" : "Boolean(false)"; return;
    case Type::Tuple: {
        out += "Tuple([";
        bool first = true;
        for (const Value& item : value.as_tuple()) {
            if (!first) out += ", ";
            first = false;
            append_debug(out, item);
        }
        out += "])";
        return;
    }
    case Type::Empty: out += "Empty"; return;
    }
}

}  // namespace

std::string to_text(const Value& value) {
    std::string out;
    append_text(out, value, false);
    return out;
}

std::string debug_text(const Value& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

}  // namespace tarnwick::expr
