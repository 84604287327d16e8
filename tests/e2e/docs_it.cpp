// The examples of the documents in docs/, run as written: each section's commands against a service
// of its own with the default settings, and what they print against what the section shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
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

}  // namespace
}  // namespace tarnwick::e2e
