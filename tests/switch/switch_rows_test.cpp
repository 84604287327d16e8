// Area and fence switches: their RowBinary bytes, columns and insert statements, JSON text, and
// rows read back one after another from a query result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clickhouse/rowbinary.hpp"
#include "clickhouse/rowbinary_record.hpp"
#include "json/json.hpp"
#include "support/hex.hpp"
#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"

namespace {

using namespace tarnwick;
using test::hex;

template <class Row>
std::string encoded(const Row& row) {
    RowBinaryWriter w;
    row.write_row(w);
    return w.bytes();
}

TEST(SwitchRows, BytesAndJsonOfBothTwins) {
    struct Case {
        AreaSwitch row;
        std::string bytes, json;
    };
    const std::vector<Case> cases = {
        {{"u1", 3, 1000}, "02 75 31 03 00 e8 03 00 00 00 00 00 00", R"({"user_id":"u1","area":3,"ts":1000})"},
        {{"", 65535, -1}, "00 ff ff ff ff ff ff ff ff ff ff", R"({"user_id":"","area":65535,"ts":-1})"},
        {{"é\"", 0, -9223372036854775807 - 1},
         "03 c3 a9 22 00 00 00 00 00 00 00 00 00 80",
         R"({"user_id":"é\"","area":0,"ts":-9223372036854775808})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(encoded(c.row)), c.bytes);
        EXPECT_EQ(json::to_json(c.row), c.json);
        // The fence twin differs in its second column's name only.
        const FenceSwitch fence{c.row.user_id, c.row.area, c.row.ts};
        EXPECT_EQ(hex(encoded(fence)), c.bytes);
        std::string fence_json = c.json;
        fence_json.replace(fence_json.find("\"area\""), 6, "\"fence\"");
        EXPECT_EQ(json::to_json(fence), fence_json);

        const std::string bytes = encoded(c.row);
        RowBinaryReader r(bytes);
        auto back = AreaSwitch::read_row(r);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(json::to_json(*back), c.json);
        auto from_json = json::from_json<FenceSwitch>(fence_json);
        ASSERT_TRUE(from_json.ok()) << from_json.error().text();
        EXPECT_EQ(encoded(*from_json), encoded(c.row));
    }
}

TEST(SwitchRows, ColumnsAndInsertStatements) {
    EXPECT_EQ(std::vector<std::string_view>(AreaSwitch::COLUMNS.begin(), AreaSwitch::COLUMNS.end()),
              (std::vector<std::string_view>{"user_id", "area", "ts"}));
    EXPECT_EQ(std::vector<std::string_view>(FenceSwitch::COLUMNS.begin(), FenceSwitch::COLUMNS.end()),
              (std::vector<std::string_view>{"user_id", "fence", "ts"}));
    EXPECT_EQ(rowbinary::insert_statement<AreaSwitch>(AreaSwitch::TABLE),
              "INSERT INTO area_switches(`user_id`,`area`,`ts`) FORMAT RowBinary");
    EXPECT_EQ(rowbinary::insert_statement<FenceSwitch>(FenceSwitch::TABLE),
              "INSERT INTO fence_switches(`user_id`,`fence`,`ts`) FORMAT RowBinary");
}

TEST(SwitchRows, ConsecutiveRowsAndEveryTruncation) {
    const std::vector<FenceSwitch> rows = {{"u1", 3, 1000}, {std::string(200, 'x'), 7, -2}, {"", 0, 0}};
    std::string bytes;
    for (const auto& row : rows) bytes += encoded(row);
    RowBinaryReader r(bytes);
    std::vector<std::string> got;
    while (!r.at_end()) {
        auto row = FenceSwitch::read_row(r);
        ASSERT_TRUE(row.ok()) << row.error().message;
        got.push_back(json::to_json(*row));
    }
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], json::to_json(rows[i]));

    const std::string one = encoded(rows[1]);
    EXPECT_EQ(hex(one.substr(0, 2)), "c8 01");
    for (std::size_t n = 0; n < one.size(); ++n) {
        RowBinaryReader cut(std::string_view(one).substr(0, n));
        auto row = FenceSwitch::read_row(cut);
        ASSERT_FALSE(row.ok()) << n;
        EXPECT_EQ(row.error().message, ROWBINARY_NOT_ENOUGH_DATA) << n;
    }
}

}  // namespace
