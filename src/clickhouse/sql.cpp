// Escaping of names and texts that enter ClickHouse statements.
#include "clickhouse/sql.hpp"

namespace tarnwick::clickhouse {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Appends the escaped text, between quotes when `quoted`. Written into one string from the start:
// GCC 12 at -O3 takes `"'" + std::string` for an overlapping copy (a false -Wrestrict).
std::string escape(std::string_view text, char quote, bool quoted) {
    std::string out;
    out.reserve(text.size() + 4);
    if (quoted) out.push_back(quote);
    for (char c : text) {
        if (c == '\\' || c == quote) out.push_back('\\');
        out.push_back(c);
    }
    if (quoted) out.push_back(quote);
    return out;
}

}  // namespace

bool is_plain_identifier(std::string_view name) {
    if (name.empty() || !(ascii_alpha(name.front()) || name.front() == '_')) return false;
    for (char c : name)
        if (!(ascii_alpha(c) || ascii_digit(c) || c == '_')) return false;
    return true;
}

std::string sql_identifier(std::string_view name) {
    if (is_plain_identifier(name)) return std::string(name);
    return escape(name, '`', true);
}

std::string escape_sql_string(std::string_view text) { return escape(text, '\'', false); }

std::string sql_string_literal(std::string_view text) { return escape(text, '\'', true); }

}  // namespace tarnwick::clickhouse
