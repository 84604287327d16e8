// Compact JSON text of strings and value trees, and the quoted form of strings in debug texts.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::json {

class Value;

// Quote and backslash escaped; \b \t \n \f \r; other bytes below 0x20 as \u00XX (lower-case hex);
// everything else, the slash and non-ASCII included, unchanged.
void write_string(std::string& out, std::string_view s);

// Objects in their held (ascending) key order; floats by write_f64.
void write_value(std::string& out, const Value& v);

// Debug quoting: \" \\ \n \r \t \0, other control characters as \u{..}.
void debug_string(std::string& out, std::string_view s);
// The same escapes without the quotes around them (texts from the input quoted in error texts).
void debug_escaped(std::string& out, std::string_view s);

}  // namespace tarnwick::json
