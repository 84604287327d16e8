// application/x-www-form-urlencoded pairs: the query strings of the HTTP routes and the
// options carried in the query of a back-end URI.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::url {

// Decodes %XX escapes to bytes. A '%' not followed by two hex digits stays as it is, so
// decoding never fails; the result may be any bytes.
std::string percent_decode(std::string_view input);

// Splits at '&', skips empty pieces, splits each piece at its first '=' (no '=': empty value),
// reads '+' as a space and decodes escapes. Bytes that do not form UTF-8 become U+FFFD, so
// every key and value is valid UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The inverse: "key=value" pieces joined with '&', space written as '+', every byte other
// than ASCII alphanumerics and "*-._" percent-encoded.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarnwick::url
