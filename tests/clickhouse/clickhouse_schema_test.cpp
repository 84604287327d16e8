#include "clickhouse/schema.hpp"
#include "clickhouse/sql.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarnwick::clickhouse {
namespace {

std::string golden(const std::string& name) {
    std::ifstream in(std::string(TWC_SOURCE_DIR) + "/tests/clickhouse/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string joined(const std::vector<std::string>& statements) {
    std::string out;
    for (const auto& s : statements) out += s + ";\n\n";
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(ClickHouseSchema, GoldenTexts) {
    struct Case {
        std::string database;
        std::optional<std::string> cluster;
        std::string retention;
        std::string file;
    };
    const Case cases[] = {
        {"tarnvale", std::nullopt, "30", "single_node.sql"},
        {"tarnvale", "default", "30", "cluster.sql"},
        {"other_db", "c1", "7", "cluster_c1_7.sql"},
    };
    for (const auto& c : cases) {
        auto want = golden(c.file);
        ASSERT_FALSE(want.empty()) << c.file;
        EXPECT_EQ(joined(schema_statements(c.database, c.cluster, c.retention)), want) << c.file;
    }
}

TEST(ClickHouseSchema, NamesArePlacedWithoutTextReplacement) {
    // Single node: the database stands in 9 places and the 3 deduplication windows, and the
    // retention stays at 365 days.
    auto single = joined(schema_statements("plant_7", std::nullopt, "7"));
    EXPECT_EQ(count(single, "plant_7"), 12u);
    EXPECT_EQ(count(single, "INTERVAL 365 DAY"), 4u);
    EXPECT_EQ(count(single, "tarnvale"), 0u);

    // Cluster: a database name holding "default" is left alone; only the cluster places change.
    auto cluster = schema_statements("default_db", "c1", "7");
    auto text = joined(cluster);
    EXPECT_EQ(count(text, "default_db"), 21u);  // 13 places + 8 of the switch table pairs
    EXPECT_EQ(count(text, "ON CLUSTER c1"), 9u);
    EXPECT_EQ(count(text, "Distributed('c1', 'default_db', "), 4u);
    EXPECT_EQ(count(text, "INTERVAL 7 DAY"), 4u);
    EXPECT_EQ(count(text, "default"), count(text, "default_db"));
}

// The sharding key of the cluster form's Distributed table `table`, "" when there is none.
std::string sharding_key(const std::vector<std::string>& statements, const std::string& table) {
    const std::string head = "CREATE TABLE IF NOT EXISTS db." + table + "\n";
    const std::string engine = "ENGINE = Distributed('c1', 'db', '" + table + "_shard', ";
    for (const auto& s : statements) {
        auto at = s.find(engine);
        if (s.find(head) == std::string::npos || at == std::string::npos) continue;
        auto key = s.substr(at + engine.size());
        return key.substr(0, key.rfind(')'));
    }
    return "";
}

TEST(ClickHouseSchema, ClusterShardsRecordsByIdAndBatchTablesByRow) {
    // The record versions that the view writes go through the Distributed `alarm_records`, so a
    // key of the id alone puts them beside the pending version, where FINAL replaces it. The
    // tables of the batch writers need a key fixed by the row: a batch sent again with its
    // token must reach each shard as the block it sent there the first time.
    const auto statements = schema_statements("db", "c1", "30");
    struct Case {
        std::string table;
        std::string key;
    };
    const Case cases[] = {
        {"alarm_records", "cityHash64(id)"},
        {"area_switches", "cityHash64(user_id, ts)"},
        {"fence_switches", "cityHash64(user_id, ts)"},
    };
    for (const auto& c : cases) EXPECT_EQ(sharding_key(statements, c.table), c.key) << c.table;

    std::size_t views = 0;
    for (const auto& s : statements) {
        if (s.find("CREATE MATERIALIZED VIEW") == std::string::npos) continue;
        ++views;
        EXPECT_NE(s.find("\nTO db.alarm_records\n"), std::string::npos) << s;
        EXPECT_EQ(s.find("ON CLUSTER"), std::string::npos) << s;
    }
    EXPECT_EQ(views, 1u);
}

TEST(ClickHouseSchema, OddNamesCannotChangeStatements) {
    struct Case {
        std::string database;
        std::optional<std::string> cluster;
        std::string want_name;     // as it stands where a name is expected
        std::string want_literal;  // as it stands inside string literals ("" for none)
    };
    const Case cases[] = {
        {"x; DROP DATABASE y", std::nullopt, "`x; DROP DATABASE y`", ""},
        {"a/b", std::nullopt, "`a/b`.alarm_records", ""},
        {"q`t\\", std::nullopt, "`q\\`t\\\\`", ""},
        {"o'k", "c'1", "`o'k`.alarm_records_shard", "Distributed('c\\'1', 'o\\'k', "},
        {"1db", "", "ON CLUSTER ``", "'/clickhouse/tables/{shard}/1db/alarm_records_shard'"},
    };
    for (const auto& c : cases) {
        auto statements = schema_statements(c.database, c.cluster, "30");
        EXPECT_EQ(statements.size(), c.cluster ? 10u : 9u) << c.database;
        auto text = joined(statements);
        EXPECT_NE(text.find(c.want_name), std::string::npos) << c.database << "\n" << text;
        if (!c.want_literal.empty()) {
            EXPECT_NE(text.find(c.want_literal), std::string::npos) << c.database;
        }
        for (const auto& s : statements) {
            EXPECT_TRUE(s.starts_with("-- ")) << s;
        }
    }
}

TEST(ClickHouseSql, EscapesAndIdentifiers) {
    struct Case {
        std::string input;
        std::string literal;
        std::string identifier;
    };
    const Case cases[] = {
        {"abc", "'abc'", "abc"},
        {"_x9", "'_x9'", "_x9"},
        {"it's", "'it\\'s'", "`it's`"},
        {"back\\slash", "'back\\\\slash'", "`back\\\\slash`"},
        {"\\'", "'\\\\\\''", "`\\\\'`"},
        {"tick`", "'tick`'", "`tick\\``"},
        {"", "''", "``"},
        {"9lives", "'9lives'", "`9lives`"},
        {"名字", "'名字'", "`名字`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql_string_literal(c.input), c.literal) << c.input;
        EXPECT_EQ(sql_identifier(c.input), c.identifier) << c.input;
    }
}

}  // namespace
}  // namespace tarnwick::clickhouse
