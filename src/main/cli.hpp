// The command line: help and version, nothing else.
#pragma once

#include <optional>
#include <ostream>

namespace tarnwick {

inline constexpr const char* VERSION = "0.4.0";

// Returns the exit status when the command line ends the process (help, version, usage
// error), or nothing when the service should start.
std::optional<int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarnwick
