// The host part of a URL: domain names (lower-cased, international names to their ASCII
// form), IPv4 addresses in all the number forms browsers accept, IPv6 addresses, and the
// opaque hosts of non-special schemes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::url {

// Returns the serialized host. `opaque` is true for schemes other than http, https, ws, wss,
// ftp and file: their hosts are kept as written, only percent-encoded where needed.
Result<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace tarnwick::url
