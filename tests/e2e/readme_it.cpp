// The "First alarm" section of README.md, run as written: its commands against the service with the
// default settings (on a Redis server and a broker of the test's own, so the default keys and topics
// are free), and what they print against what the section says they print.
#include <gtest/gtest.h>

#include <string>

#include "doc_examples.hpp"

namespace tarnwick::e2e {
namespace {

TEST(Readme, FirstAlarmPrintsWhatTheSectionSays) {
    std::string clickhouse;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    for (const auto& section : doc_sections("README.md")) {
        if (section.title != "First alarm") continue;
        ASSERT_EQ(section.examples.size(), 1u) << "one command block in README.md's First alarm section";
        ASSERT_FALSE(section.examples.front().output.empty()) << "no output block after the commands";
        run_doc_section(section, clickhouse);
        return;
    }
    FAIL() << "README.md has no First alarm section with commands";
}

}  // namespace
}  // namespace tarnwick::e2e
