// Back-end access for integration tests, on top of scripts/backends.
#include "backends.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "process.hpp"

namespace tarnwick::test {
namespace {

const std::string SCRIPT = std::string(TWC_SOURCE_DIR) + "/scripts/backends";

// The env file holds KEY=VALUE lines, values written by the script in shell-quoted form; the
// values it writes are plain words or single-quoted ones.
std::string unquote(const std::string& value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            // '"'"' is how a single quote is written inside a single-quoted word.
            if (value.compare(i, 5, "'\"'\"'") == 0) {
                out += '\'';
                i += 4;
            } else {
                out += value[i];
            }
        }
        return out;
    }
    return value;
}

}  // namespace

std::optional<std::string> backend_env(const char* var) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::string unique_name(std::string_view stem) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("{}_{:x}", stem, rng());
}

bool running_in_ci() {
    const char* v = std::getenv("CI");
    return v != nullptr && std::string(v) == "true";
}

PrivateBackend::PrivateBackend(std::string kind) : kind_(std::move(kind)) {
    std::string path = "/tmp/twc-private-backend-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("PrivateBackend: mkstemp failed");
    close(fd);
    env_file_ = path;
    try {
        script("start", true);
        load_env();
    } catch (...) {
        // The destructor does not run for a failed constructor.
        run({SCRIPT, "stop", "--env-file", env_file_});
        unlink(env_file_.c_str());
        throw;
    }
}

PrivateBackend::~PrivateBackend() {
    run({SCRIPT, "stop", "--env-file", env_file_});
    unlink(env_file_.c_str());
}

std::string PrivateBackend::get(const std::string& var) const {
    auto it = vars_.find(var);
    if (it == vars_.end()) throw std::runtime_error("PrivateBackend(" + kind_ + "): no variable " + var);
    return it->second;
}

void PrivateBackend::stop() { script("stop", false); }

// The servers' new pids are in the file again.
void PrivateBackend::restart() {
    script("restart", false);
    load_env();
}

void PrivateBackend::script(const std::string& command, bool with_kind) {
    std::vector<std::string> argv{SCRIPT, command, "--env-file", env_file_};
    if (command == "stop") argv.push_back("--keep");
    if (with_kind) {
        argv.insert(argv.end(), {"--owner-pid", std::to_string(getpid()), kind_});
    }
    Outcome o = run(argv);
    if (o.status != 0) {
        throw std::runtime_error("scripts/backends " + command + " " + kind_ + " failed (status " +
                                 std::to_string(o.status) + "):\n" + o.out + o.err);
    }
}

void PrivateBackend::load_env() {
    std::ifstream in(env_file_);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        vars_[line.substr(0, eq)] = unquote(line.substr(eq + 1));
    }
}

}  // namespace tarnwick::test
