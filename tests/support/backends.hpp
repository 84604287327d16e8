// Access to the real back-ends that integration tests run against (started by scripts/backends).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::test {

// The value of a back-end variable such as TWC_TEST_REDIS_URI; nullopt when unset or empty.
std::optional<std::string> backend_env(const char* var);

// "<stem>_<random hex>": a name of the test's own for keys, topics and databases on shared back-ends.
std::string unique_name(std::string_view stem);

// True when the environment variable CI is "true": a missing back-end is then a failure.
bool running_in_ci();

// Sets `out_string` from the back-end variable `var`. Without it the test is skipped, except in
// CI, where a missing back-end must not pass unnoticed. Use at the top of a TEST body.
#define TWC_REQUIRE_BACKEND(var, out_string)                                                \
    do {                                                                                    \
        auto twc_backend_value_ = ::tarnwick::test::backend_env(var);                       \
        if (!twc_backend_value_) {                                                          \
            if (::tarnwick::test::running_in_ci()) {                                        \
                FAIL() << (var) << " is not set, and CI=true requires every back-end";      \
            } else {                                                                        \
                GTEST_SKIP() << (var) << " is not set; run the tests through scripts/test"; \
            }                                                                               \
        }                                                                                   \
        (out_string) = *twc_backend_value_;                                                 \
    } while (false)

// A back-end of the test's own, for tests that stop or restart a server. Kinds as for
// scripts/backends: redis, redis-cluster, mosquitto, mosquitto-auth, clickhouse. Everything it
// started is stopped by pid on destruction, and also when the test process dies without it.
// Failures throw std::runtime_error with the script's output.
class PrivateBackend {
public:
    explicit PrivateBackend(std::string kind);
    ~PrivateBackend();
    PrivateBackend(const PrivateBackend&) = delete;
    PrivateBackend& operator=(const PrivateBackend&) = delete;

    // A variable of the started back-end, e.g. get("TWC_TEST_REDIS_URI"); throws when absent.
    std::string get(const std::string& var) const;
    // Stops the servers; their ports and data stay reserved for restart().
    void stop();
    // Starts the servers again on the same ports (after stop(), or while running).
    void restart();

private:
    void script(const std::string& command, bool with_kind);
    void load_env();

    std::string kind_;
    std::string env_file_;
    std::map<std::string, std::string> vars_;
};

}  // namespace tarnwick::test
