// Runs the real binary: the command line ends the process before anything starts.
#include <gtest/gtest.h>

#include <thread>

#include "process.hpp"

namespace tarnwick::test {

// Each case runs the binary with trace logging requested. It checks the exit status, a stdout
// prefix, and whether anything reached stderr. Unknown options and "serve" exit with 2 and leave
// stdout empty.
TEST(CommandLine, ExitStatusesAndStreams) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
        bool stderr_used;
    };
    const Case cases[] = {
        {{"--version"}, 0, "tarnwick 0.4.0\n", false},
        {{"-V"}, 0, "tarnwick 0.4.0\n", false},
        {{"-h"}, 0, "Tarnwick\n", false},
        {{"--help"}, 0, "Tarnwick\n", false},
        {{"--foo"}, 2, "", true},
        {{"-x"}, 2, "", true},
        {{"serve"}, 2, "", true},
    };
    for (const auto& c : cases) {
        // argv[0] is the binary path, followed by the case's arguments.
        std::vector<std::string> argv{TWC_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome o = run(argv, {{"TWC_LOG", "trace"}});
        EXPECT_EQ(o.status, c.status) << c.args[0];
        if (c.out_prefix.empty()) {
            EXPECT_EQ(o.out, "") << c.args[0];
        } else {
            EXPECT_TRUE(o.out.starts_with(c.out_prefix)) << c.args[0] << ": " << o.out;
        }
        EXPECT_EQ(!o.err.empty(), c.stderr_used) << c.args[0];
        // --version must print exactly one line, not just start with it.
        if (c.args[0] == "--version") {
            EXPECT_EQ(o.out, "tarnwick 0.4.0\n");
        }
    }
}

TEST(CommandLine, WithoutArgumentsTheServiceRuns) {
    // Points every back-end at a closed port so nothing outside the test is touched.
    Child service({TWC_BINARY}, {{"TWC_CLICKHOUSE_URI", "http://default@127.0.0.1:1/tarnvale"},
                                 {"TWC_REDIS_URI", "redis://127.0.0.1:1"},
                                 {"TWC_MQTT_URI", "mqtt://127.0.0.1:1"},
                                 {"TWC_HTTP_PORT", "0"}});
    // After half a second the process must still be running even though every back-end is
    // unreachable. On failure, its stderr is shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(service.running()) << service.err();
}

}  // namespace tarnwick::test
