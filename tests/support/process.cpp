// Child processes for tests.
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::test {
namespace {

std::string temp_file(const char* tag) {
    std::string path = std::string("/tmp/twc-test-") + tag + "-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return path;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            const std::string& out_path, const std::string& err_path) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        for (const auto& [k, v] : env) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
    std::string out_path = temp_file("out"), err_path = temp_file("err");
    pid_t pid = spawn(argv, env, out_path, err_path);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
    }
    Outcome o{decode(raw), slurp(out_path), slurp(err_path)};
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return o;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env)
    : out_path_(temp_file("out")), err_path_(temp_file("err")) {
    pid_ = spawn(argv, env, out_path_, err_path_);
}

Child::~Child() {
    stop();
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

bool Child::running() {
    if (status_) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode(raw);
        return false;
    }
    return true;
}

int Child::stop() {
    if (!running()) return *status_;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status_ = decode(raw);
    }
    return *status_;
}

std::string Child::out() const { return slurp(out_path_); }
std::string Child::err() const { return slurp(err_path_); }

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out().find(text) != std::string::npos;
}

}  // namespace tarnwick::test
