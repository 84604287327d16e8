// Runs a child process for tests: captured output, exit status, or a handle to stop it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `argv` to its end with `env` added to the current environment (a value of nullopt
// removes the variable).
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});

// A child left running; its output goes to files read on demand. Killed (by pid) on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Stops the child (SIGTERM, then SIGKILL) and returns its status.
    int stop();
    std::string out() const;
    std::string err() const;
    // Waits until `text` appears in stdout or the time runs out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

}  // namespace tarnwick::test
