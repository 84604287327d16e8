// Command-line parsing: no options beyond -h/--help and -V/--version.
#include "main/cli.hpp"

#include <string>
#include <string_view>

namespace tarnwick {
namespace {

// Takes what follows the last '/'. "/usr/bin/tw" gives "tw"; a missing or null argv[0], or a path
// ending in '/', gives "tarnwick".
std::string program_name(int argc, const char* const* argv) {
    if (argc < 1 || !argv[0]) return "tarnwick";
    std::string_view path = argv[0];
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path.empty() ? "tarnwick" : std::string(path);
}

}  // namespace

std::optional<int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // No arguments means the service starts.
    if (argc <= 1) return std::nullopt;
    std::string name = program_name(argc, argv);
    // Only the first argument is checked, so "tw --help extra" still prints help; a null argv[1]
    // counts as empty and is reported as unexpected.
    std::string_view arg = argv[1] ? argv[1] : "";
    if (arg == "-h" || arg == "--help") {
        out << "Tarnwick\n\nUsage: " << name
            << "\n\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
        return 0;
    }
    if (arg == "-V" || arg == "--version") {
        out << "tarnwick " << VERSION << "\n";
        return 0;
    }
    err << "error: unexpected argument '" << arg << "' found\n\nUsage: " << name
        << "\n\nFor more information, try '--help'.\n";
    // Usage errors exit with 2; help and version exit with 0.
    return 2;
}

}  // namespace tarnwick
