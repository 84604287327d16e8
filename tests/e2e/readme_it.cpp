// The "First alarm" section of README.md, run as written: its commands against the service with the
// default settings (on a Redis server and a broker of the test's own, so the default keys and topics
// are free), and what they print against what the section says they print.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service.hpp"

namespace tarnwick::e2e {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The section's command block (```sh) and the output block (```text) that follows it.
struct Section {
    std::string commands;
    std::vector<std::string> output;
};

Section first_alarm_section() {
    std::ifstream file(std::string(TWC_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    // The section's fenced blocks, in order: their language and their lines.
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    bool inside = false;
    bool in_block = false;
    for (const auto& line : lines_of(text.str())) {
        if (!in_block && line.starts_with("## ")) {
            if (inside) break;
            inside = line == "## First alarm";
        } else if (!inside) {
            continue;
        } else if (line.starts_with("```")) {
            in_block = !in_block;
            if (in_block) blocks.emplace_back(line.substr(3), std::vector<std::string>{});
        } else if (in_block) {
            blocks.back().second.push_back(line);
        }
    }
    Section section;
    auto block = blocks.begin();
    while (block != blocks.end() && block->first != "sh") ++block;
    if (block == blocks.end()) return section;
    for (const auto& line : block->second) section.commands += line + "\n";
    while (block != blocks.end() && block->first != "text") ++block;
    if (block != blocks.end()) section.output = block->second;
    return section;
}

// The port of a back-end URI scheme://127.0.0.1:port.
std::string port_of(const std::string& uri) { return uri.substr(uri.rfind(':') + 1); }

// A shown line as a pattern: "…" stands for any text, everything else for itself.
std::regex shown_line(const std::string& line) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    const std::string ellipsis = "\u2026";
    std::size_t at = 0;
    for (;;) {
        const auto next = line.find(ellipsis, at);
        pattern += std::regex_replace(line.substr(at, next - at), special, R"(\$&)");
        if (next == std::string::npos) break;
        pattern += ".*";
        at = next + ellipsis.size();
    }
    return std::regex(pattern);
}

TEST(Readme, FirstAlarmPrintsWhatTheSectionSays) {
    std::string clickhouse;
    TWC_REQUIRE_BACKEND("TWC_TEST_CLICKHOUSE_URI", clickhouse);
    const Section section = first_alarm_section();
    ASSERT_FALSE(section.commands.empty()) << "no command block in README.md's First alarm section";
    ASSERT_FALSE(section.output.empty()) << "no output block after the commands";

    test::PrivateBackend redis("redis");
    test::PrivateBackend broker("mosquitto");
    const std::string redis_uri = redis.get("TWC_TEST_REDIS_URI");
    const std::string mqtt_uri = broker.get("TWC_TEST_MQTT_URI");
    const std::string http_port = std::to_string(test::free_port());
    std::map<std::string, std::optional<std::string>> env = {
        {"TWC_CLICKHOUSE_URI", test::clickhouse_uri_with_database(clickhouse, test::fresh_database_name("readme"))},
        {"TWC_REDIS_URI", redis_uri + "?protocol=resp3"},
        {"TWC_MQTT_URI", mqtt_uri},
        {"TWC_HTTP_PORT", http_port},
        {"TWC_LOG", "info"},
        {"NO_COLOR", "1"},
    };
    for (const char* name : {"TWC_REDIS_DB", "TWC_REDIS_BINDING_REVERSE_TABLE", "TWC_REDIS_USER_TABLE",
                             "TWC_ALARM_TOPIC", "TWC_TARNVALE_UP_TOPIC", "TWC_TARNVALE_DOWN_TOPIC", "TWC_TIMEZONE"})
        env[name] = std::nullopt;
    test::Child service({TWC_BINARY}, env);
    ASSERT_TRUE(service.wait_for_output("Connected to MQTT broker", 60s)) << service.out() << service.err();
    ASSERT_TRUE(eventually([&] { return port_open(static_cast<std::uint16_t>(std::stoi(http_port))); }, 30s));

    const auto ran =
        test::run({"bash", "-c", "set -euo pipefail\n" + section.commands},
                  {{"REDIS_PORT", port_of(redis_uri)}, {"MQTT_PORT", port_of(mqtt_uri)}, {"TWC_HTTP_PORT", http_port}});
    const auto printed = lines_of(ran.out);
    const std::string seen = "the commands printed:\n" + ran.out + "\n" + ran.err + "\nthe service logged:\n" +
                             service.out().substr(0, 20000);
    ASSERT_EQ(ran.status, 0) << seen;
    ASSERT_EQ(printed.size(), section.output.size()) << seen;
    for (std::size_t i = 0; i < printed.size(); ++i)
        EXPECT_TRUE(std::regex_match(printed[i], shown_line(section.output[i])))
            << "line " << i + 1 << " is\n"
            << printed[i] << "\nthe section shows\n"
            << section.output[i];
}

}  // namespace
}  // namespace tarnwick::e2e
