// SQL text built from outside values: names and string literals that cannot change a statement.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::clickhouse {

// True for [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view name);

// A plain identifier as it is; any other name in backquotes with "\" and "`" escaped.
std::string sql_identifier(std::string_view name);

// The body of a single-quoted string literal: "\" becomes "\\" and "'" becomes "\'".
std::string escape_sql_string(std::string_view text);

// A complete single-quoted string literal of `text`.
std::string sql_string_literal(std::string_view text);

}  // namespace tarnwick::clickhouse
