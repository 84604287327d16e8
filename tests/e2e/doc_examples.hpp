// The examples of the project's documents, run as written. A section of a Markdown file (a "## "
// heading and what follows up to the next one) shows commands in ```sh blocks, each followed by a
// ```text block with what they print ("…" stands for any text of one line); a command block with no
// output block after it prints nothing. A section's command blocks run in order in one bash
// script, after the file's own command blocks above its first section (the set-up every example
// shares), against the service started with its default settings on back-ends of the test's own.
// A ```sh service block is the command line that starts the service (settings, then
// scripts/run-local): its NAME=value settings are the service's, for the whole file when it comes
// before the first section, else for its section. A ```log block after a command block holds lines
// the service writes to its log meanwhile, among others, in that order. Nothing of a section may go
// to standard error: the output blocks show all that a terminal shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service.hpp"

namespace tarnwick::e2e {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// One command block, the output block that follows it and the log lines shown after it.
struct Example {
    std::string commands;
    std::vector<std::string> output;
    std::vector<std::string> log;
};

struct DocSection {
    std::string document;  // the file's name without ".md"
    std::string title;  // the heading without "## "
    std::string setup;  // the file's command blocks before its first section
    std::vector<Example> examples;
    std::map<std::string, std::string> settings;  // the service's, beyond the defaults
    std::string fault;  // what the runner could not read of the section
};

// Adds the settings of a service block's command line (NAME=value words, then scripts/run-local) to
// `settings`; otherwise says what is wrong with it.
inline std::string read_service_block(const std::vector<std::string>& block,
                                      std::map<std::string, std::string>& settings) {
    if (block.size() != 1) return "a service block is one line";
    std::istringstream words(block.front());
    std::string word;
    bool started = false;
    while (words >> word) {
        if (started) return "a service block ends with scripts/run-local: " + block.front();
        if (word == "scripts/run-local") {
            started = true;
            continue;
        }
        const auto eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return "not a setting in a service block: " + word;
        settings[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return started ? "" : "a service block starts scripts/run-local: " + block.front();
}

// How gtest names a section in its output.
inline void PrintTo(const DocSection& section, std::ostream* out) { *out << section.document << ": " << section.title; }

// The sections of `path` (relative to the source tree) that hold examples, in file order.
inline std::vector<DocSection> doc_sections(const std::string& path) {
    std::ifstream file(std::string(TWC_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << file.rdbuf();
    std::string document = path.substr(path.rfind('/') + 1);
    document = document.substr(0, document.find('.'));
    std::vector<DocSection> sections;
    std::string setup;
    std::map<std::string, std::string> settings;  // of the whole file
    std::string fault;                            // of the whole file
    std::optional<DocSection> current;
    auto close = [&] {
        if (current && !current->examples.empty()) sections.push_back(std::move(*current));
        current.reset();
    };
    std::string language;  // of the block being read
    std::vector<std::string> block;
    bool in_block = false;
    for (const auto& line : lines_of(text.str())) {
        if (in_block) {
            if (!line.starts_with("```")) {
                block.push_back(line);
                continue;
            }
            in_block = false;
            std::string joined;
            for (const auto& l : block) joined += l + "\n";
            if (language == "sh") {
                if (current) current->examples.push_back({joined, {}, {}});
                else setup += joined;
            } else if (language == "text" && current && !current->examples.empty()) {
                auto& output = current->examples.back().output;
                output.insert(output.end(), block.begin(), block.end());
            } else if (language == "log" && current && !current->examples.empty()) {
                auto& log = current->examples.back().log;
                log.insert(log.end(), block.begin(), block.end());
            } else if (language == "sh service") {
                auto problem = read_service_block(block, current ? current->settings : settings);
                if (!problem.empty()) (current ? current->fault : fault) = problem;
            }
        } else if (line.starts_with("```")) {
            in_block = true;
            language = line.substr(3);
            block.clear();
        } else if (line.starts_with("## ")) {
            close();
            current = DocSection{document, line.substr(3), setup, {}, settings, fault};
        }
    }
    close();
    return sections;
}

// Whether `line` is what the document shows as `shown`: "…" stands for any text, everything else for
// itself. A plain scan rather than a regex: std::regex matches recursively, character by character,
// and a log line of ten thousand characters (a message near the size limit) overflows the stack.
inline bool shows(std::string_view shown, std::string_view line) {
    constexpr std::string_view ellipsis = "\u2026";
    auto next = shown.find(ellipsis);
    if (next == std::string_view::npos) return line == shown;
    // The text before the first "…" starts the line, the pieces between come in order (the first
    // place a piece fits leaves the most room for the rest), the text after the last ends it.
    const auto head = shown.substr(0, next);
    if (!line.starts_with(head)) return false;
    line.remove_prefix(head.size());
    shown.remove_prefix(next + ellipsis.size());
    while ((next = shown.find(ellipsis)) != std::string_view::npos) {
        const auto piece = shown.substr(0, next);
        const auto at = line.find(piece);
        if (at == std::string_view::npos) return false;
        line.remove_prefix(at + piece.size());
        shown.remove_prefix(next + ellipsis.size());
    }
    return line.ends_with(shown);
}

// The port of a back-end URI scheme://127.0.0.1:port.
inline std::string port_of(const std::string& uri) { return uri.substr(uri.rfind(':') + 1); }

// Starts the service with its default settings (and the document's) on a Redis server and a broker
// of the test's own, so that the default keys and topics are free, runs the section's commands and
// holds what each block prints to the block shown after it, and the service's log to the lines shown.
inline void run_doc_section(const DocSection& section, const std::string& clickhouse) {
    ASSERT_FALSE(section.examples.empty()) << "no command block in section " << section.title;
    ASSERT_EQ(section.fault, "");
    test::PrivateBackend redis("redis");
    test::PrivateBackend broker("mosquitto");
    const std::string redis_uri = redis.get("TWC_TEST_REDIS_URI");
    const std::string mqtt_uri = broker.get("TWC_TEST_MQTT_URI");
    const std::string http_port = std::to_string(test::free_port());
    std::map<std::string, std::optional<std::string>> env = {
        {"TWC_CLICKHOUSE_URI", test::clickhouse_uri_with_database(clickhouse, test::fresh_database_name("docs"))},
        {"TWC_REDIS_URI", redis_uri + "?protocol=resp3"},
        {"TWC_MQTT_URI", mqtt_uri},
        {"TWC_HTTP_PORT", http_port},
        {"TWC_LOG", "info"},
        {"NO_COLOR", "1"},
    };
    for (const char* name : {"TWC_REDIS_DB", "TWC_REDIS_BINDING_REVERSE_TABLE", "TWC_REDIS_USER_TABLE",
                             "TWC_ALARM_TOPIC", "TWC_TARNVALE_UP_TOPIC", "TWC_TARNVALE_DOWN_TOPIC", "TWC_TIMEZONE"})
        env[name] = std::nullopt;
    for (const auto& [name, value] : section.settings) env[name] = value;
    test::Child service({TWC_BINARY}, env);
    ASSERT_TRUE(service.wait_for_output("Connected to MQTT broker", 60s)) << service.out() << service.err();
    ASSERT_TRUE(eventually([&] { return port_open(static_cast<std::uint16_t>(std::stoi(http_port))); }, 30s));

    // A marker line before each block's commands tells where its output starts; jobs left in the
    // background are stopped at the end, so that none holds the output open.
    const std::string marker = "@@ example ";
    std::string script = "set -euo pipefail\n" + section.setup;
    for (std::size_t i = 0; i < section.examples.size(); ++i)
        script += "echo '" + marker + std::to_string(i) + "'\n" + section.examples[i].commands;
    script += "kill $(jobs -p) 2>/dev/null || true\n";
    const auto ran =
        test::run({"bash", "-c", script},
                  {{"REDIS_PORT", port_of(redis_uri)}, {"MQTT_PORT", port_of(mqtt_uri)}, {"TWC_HTTP_PORT", http_port}});
    const std::string seen = "the commands printed:\n" + ran.out + "\n" + ran.err + "\nthe service logged:\n" +
                             service.out().substr(0, 20000);
    ASSERT_EQ(ran.status, 0) << seen;
    EXPECT_EQ(ran.err, "") << "the commands wrote to standard error, which no output block shows;\n" << seen;

    std::vector<std::vector<std::string>> printed;
    for (const auto& line : lines_of(ran.out)) {
        if (line.starts_with(marker)) printed.emplace_back();
        else if (!printed.empty()) printed.back().push_back(line);
    }
    ASSERT_EQ(printed.size(), section.examples.size()) << seen;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        const auto& shown = section.examples[i].output;
        EXPECT_EQ(printed[i].size(), shown.size()) << "command block " << i + 1 << ":\n"
                                                   << section.examples[i].commands << seen;
        for (std::size_t k = 0; k < std::min(printed[i].size(), shown.size()); ++k)
            EXPECT_TRUE(shows(shown[k], printed[i][k]))
                << "command block " << i + 1 << ", line " << k + 1 << " is\n"
                << printed[i][k] << "\nthe document shows\n"
                << shown[k];
    }

    // The log lines shown, in order, each after the one before it among the lines the service wrote.
    std::vector<std::pair<std::size_t, std::string>> shown_log;  // command block, line
    for (std::size_t i = 0; i < section.examples.size(); ++i)
        for (const auto& line : section.examples[i].log) shown_log.emplace_back(i, line);
    std::size_t found = 0;
    const bool all_found = eventually(
        [&] {
            found = 0;
            for (const auto& line : lines_of(service.out()))
                if (found < shown_log.size() && shows(shown_log[found].second, line)) ++found;
            return found == shown_log.size();
        },
        10s);
    if (!all_found)
        ADD_FAILURE() << "command block " << shown_log[found].first + 1 << " shows the log line\n"
                      << shown_log[found].second << "\nwhich the service did not write after the lines before it;"
                      << " the service logged:\n"
                      << service.out().substr(0, 20000);
}

}  // namespace tarnwick::e2e
