// The examples of the documents in docs/, run as written: each section's commands against a service
// of its own with the default settings, and what they print against what the section shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "doc_examples.hpp"

namespace tarnwick::e2e {
namespace {

// Every section with examples of every Markdown file in docs/, in name order.
std::vector<DocSection> documented_sections() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TWC_SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md") files.push_back("docs/" + entry.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<DocSection> all;
    for (const auto& file : files)
        for (auto& section : doc_sections(file)) all.push_back(std::move(section));
    return all;
}

class Docs : public ::testing::TestWithParam<DocSection> {};

TEST_P(Docs, SectionPrintsWhatItShows) {
    std::string clickhouse;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    run_doc_section(GetParam(), clickhouse);
}

// A test name of the section's heading: its letters and digits.
std::string section_name(const ::testing::TestParamInfo<DocSection>& info) {
    std::string name = info.param.document + "_";
    for (char c : info.param.title)
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Examples, Docs, ::testing::ValuesIn(documented_sections()), section_name);

TEST(Docs, ApiDocumentHasExamples) { EXPECT_FALSE(doc_sections("docs/api.md").empty()); }

// The MQTT document's examples need the alarm topic and a talkative log, and hold the log to what
// they show: a runner that lost either would pass them without looking.
TEST(Docs, MqttDocumentStartsItsServiceWithItsSettingsAndShowsItsLog) {
    const auto sections = doc_sections("docs/mqtt.md");
    ASSERT_FALSE(sections.empty());
    std::size_t log_lines = 0;
    for (const auto& section : sections) {
        EXPECT_EQ(section.fault, "") << section.title;
        EXPECT_EQ(section.settings.at("TWC_ALARM_TOPIC"), "tarnwick/alarms") << section.title;
        EXPECT_EQ(section.settings.at("TWC_LOG"), "tarnwick::mqtt=trace,tarnwick::position_data=info") << section.title;
        for (const auto& example : section.examples) log_lines += example.log.size();
    }
    EXPECT_GT(log_lines, 0u);
}

TEST(Docs, ShownLineStandsForTheLinesItShows) {
    struct Case {
        std::string shown;
        std::string line;
        bool want;
    };
    // A log line of a message near the MQTT size limit: what a regex matcher overflowed the stack on.
    const std::string long_line = "… DEBUG x: \"" + std::string(100000, 'a') + "\"";
    const std::vector<Case> cases = {
        {"204", "204", true},
        {"204", "2040", false},
        {"", "", true},
        {"…", "", true},
        {"…", "anything", true},
        {"data: {\"id\":\"…\"}", "data: {\"id\":\"65a1\"}", true},
        {"data: {\"id\":\"…\"}", "data: {\"id\":\"65a1\"} ", false},
        {"a…b…c", "a-c-b-c", true},
        {"a…b…c", "a-c-b", false},
        {"ab…ba", "aba", false},
        {"ab…ba", "abba", true},
        {"… at (1.5)*", "… at (1.5)*", true},
        {"… at (1.5)*", "… at (105)*", false},
        {"… DEBUG x: \"a…", long_line, true},
        {"… DEBUG x: \"b…", long_line, false},
        {"…\"", long_line, true},
    };
    for (const auto& c : cases) EXPECT_EQ(shows(c.shown, c.line), c.want) << c.shown << " / " << c.line.substr(0, 80);
}

TEST(Docs, ServiceBlockIsOneCommandLineOfSettings) {
    struct Case {
        std::vector<std::string> block;
        std::map<std::string, std::string> settings;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {{"scripts/run-local"}, {}, ""},
        {{"A=1 B=x=y  scripts/run-local"}, {{"A", "1"}, {"B", "x=y"}}, ""},
        {{"A= scripts/run-local"}, {{"A", ""}}, ""},
        {{"A=1"}, {{"A", "1"}}, "a service block starts scripts/run-local: A=1"},
        {{"scripts/run-local -V"}, {}, "a service block ends with scripts/run-local: scripts/run-local -V"},
        {{"export A=1 scripts/run-local"}, {}, "not a setting in a service block: export"},
        {{"=1 scripts/run-local"}, {}, "not a setting in a service block: =1"},
        {{"A=1", "scripts/run-local"}, {}, "a service block is one line"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> settings;
        EXPECT_EQ(read_service_block(c.block, settings), c.fault) << c.block.front();
        if (c.fault.empty()) {
            EXPECT_EQ(settings, c.settings) << c.block.front();
        }
    }
}

}  // namespace
}  // namespace tarnwick::e2e
