// Splits an expression text into tokens: operators, literals (int, float, boolean, string) and
// identifiers. Comments and white space are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::expr {

enum class Tok : std::uint8_t {
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Hat,
    Eq,
    Neq,
    Gt,
    Lt,
    Geq,
    Leq,
    And,
    Or,
    Not,
    LParen,
    RParen,
    Assign,
    PlusAssign,
    MinusAssign,
    StarAssign,
    SlashAssign,
    PercentAssign,
    HatAssign,
    AndAssign,
    OrAssign,
    Comma,
    Semicolon,
    Identifier,
    Float,
    Int,
    Boolean,
    String,
};

struct Token {
    Tok kind = Tok::Identifier;
    std::size_t offset = 0;  // byte offset in the text
    std::string text;        // Identifier: the name; String: the unescaped content
    double f = 0;
    std::int64_t i = 0;
    bool b = false;
};

Result<std::vector<Token>> tokenize(std::string_view text);

// A literal's own value: int (decimal in range, or 0x hexadecimal), then float, then boolean;
// nullopt for an identifier.
std::optional<Token> classify_literal(std::string_view literal);
// The float a text reads as: digits with an optional point and exponent, or inf, infinity, nan
// in any letter case.
std::optional<double> parse_float(std::string_view literal);

}  // namespace tarnwick::expr
