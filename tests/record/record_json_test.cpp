// JSON forms of the record rows, pages and request bodies: field order of the answers, key order
// and float widening of value trees, and the path-tracking body readers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "list_query/paged_list.hpp"
#include "list_query/pagination.hpp"
#include "record/alarm_action.hpp"
#include "record/alarm_action_body.hpp"
#include "record/alarm_record.hpp"
#include "record/alarm_record_body.hpp"
#include "record/count_record.hpp"
#include "record/pending_count.hpp"
#include "switch/area_switch.hpp"
#include "switch/fence_switch.hpp"

namespace {

using namespace tarnwick;

AlarmRecord sample_record() {
    return {"a1",
            "656f1c2d0a1b2c3d4e5f6071",
            2,
            "pending",
            {120.25, 30.5, 1.5},
            3,
            4,
            {"u1", "u\"2"},
            {7, 18446744073709551615u},
            0.1f,
            1700000000000,
            -1};
}

TEST(RecordJson, RowsInFieldOrderAndValueTreesInKeyOrder) {
    struct Case {
        std::string name, json, tree;
    };
    AlarmRecord nan_record = sample_record();
    nan_record.data = std::numeric_limits<float>::quiet_NaN();
    nan_record.position = {std::numeric_limits<double>::infinity()};
    AlarmRecord empty_record{};
    const std::vector<Case> cases = {
        {"alarm record", json::to_json(sample_record()), json::to_json(json::to_value(sample_record()))},
        {"not finite", json::to_json(nan_record), json::to_json(json::to_value(nan_record))},
        {"empty lists", json::to_json(empty_record), json::to_json(json::to_value(empty_record))},
        {"alarm action", json::to_json(AlarmAction{"r1", "resolved", "done\n", -5}),
         json::to_json(json::to_value(AlarmAction{"r1", "resolved", "done\n", -5}))},
    };
    const std::vector<Case> want = {
        {"alarm record",
         R"({"alarm_id":"a1","id":"656f1c2d0a1b2c3d4e5f6071","level":2,"status":"pending","position":[120.25,30.5,1.5],)"
         R"("area":3,"fence":4,"users":["u1","u\"2"],"macs":[7,18446744073709551615],"data":0.1,)"
         R"("created_at":1700000000000,"updated_at":-1})",
         R"({"alarm_id":"a1","area":3,"created_at":1700000000000,"data":0.10000000149011612,"fence":4,)"
         R"("id":"656f1c2d0a1b2c3d4e5f6071","level":2,"macs":[7,18446744073709551615],"position":[120.25,30.5,1.5],)"
         R"("status":"pending","updated_at":-1,"users":["u1","u\"2"]})"},
        {"not finite",
         R"({"alarm_id":"a1","id":"656f1c2d0a1b2c3d4e5f6071","level":2,"status":"pending","position":[null],)"
         R"("area":3,"fence":4,"users":["u1","u\"2"],"macs":[7,18446744073709551615],"data":null,)"
         R"("created_at":1700000000000,"updated_at":-1})",
         R"({"alarm_id":"a1","area":3,"created_at":1700000000000,"data":null,"fence":4,)"
         R"("id":"656f1c2d0a1b2c3d4e5f6071","level":2,"macs":[7,18446744073709551615],"position":[null],)"
         R"("status":"pending","updated_at":-1,"users":["u1","u\"2"]})"},
        {"empty lists",
         R"({"alarm_id":"","id":"","level":0,"status":"","position":[],"area":0,"fence":0,"users":[],"macs":[],)"
         R"("data":0.0,"created_at":0,"updated_at":0})",
         R"({"alarm_id":"","area":0,"created_at":0,"data":0.0,"fence":0,"id":"","level":0,"macs":[],"position":[],)"
         R"("status":"","updated_at":0,"users":[]})"},
        {"alarm action", R"({"record_id":"r1","status":"resolved","remark":"done\n","created_at":-5})",
         R"({"created_at":-5,"record_id":"r1","remark":"done\n","status":"resolved"})"},
    };
    ASSERT_EQ(cases.size(), want.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].json, want[i].json) << cases[i].name;
        EXPECT_EQ(cases[i].tree, want[i].tree) << cases[i].name;
    }
    const AlarmRecord extremes{"", "", 255, "", {}, 65535, 65535, {}, {}, 36.6f, 0, 0};
    EXPECT_EQ(json::to_json(extremes),
              R"({"alarm_id":"","id":"","level":255,"status":"","position":[],"area":65535,"fence":65535,"users":[],)"
              R"("macs":[],"data":36.6,"created_at":0,"updated_at":0})");
    EXPECT_EQ(json::to_json(json::to_value(extremes)),
              R"({"alarm_id":"","area":65535,"created_at":0,"data":36.599998474121094,"fence":65535,"id":"",)"
              R"("level":255,"macs":[],"position":[],"status":"","updated_at":0,"users":[]})");
    EXPECT_EQ(json::to_json(PendingCount{0}), R"({"count":0})");
    EXPECT_EQ(json::to_json(CountRecord{"status", "unknown", 3}),
              R"({"dimension":"status","value":"unknown","count":3})");
}

TEST(RecordJson, RowsRoundTrip) {
    const std::string record = json::to_json(sample_record());
    auto r = json::from_json<AlarmRecord>(record);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(json::to_json(*r), record);
    const std::string action = json::to_json(AlarmAction{"r", "ignored", "é", 1});
    auto a = json::from_json<AlarmAction>(action);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(json::to_json(*a), action);
    auto c = json::from_json<CountRecord>(R"(["level","2",5])");
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(json::debug_text(*c), R"(CountRecord { dimension: "level", value: "2", count: 5 })");
    auto p = json::from_json<PendingCount>(R"({"count":18446744073709551615})");
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(json::to_json(*p), R"({"count":18446744073709551615})");
}

TEST(RecordJson, PagesOfEveryRowType) {
    const Pagination pages{41, 5, 2, 10};
    EXPECT_EQ(json::to_json(pages), R"({"total_count":41,"total_pages":5,"current_page":2,"items_per_page":10})");
    const std::string tail =
        R"(],"pagination":{"total_count":41,"total_pages":5,"current_page":2,"items_per_page":10}})";
    EXPECT_EQ(json::to_json(PagedList<AreaSwitch>{{{"u1", 3, 1000}, {"u2", 4, -1}}, pages}),
              R"({"items":[{"user_id":"u1","area":3,"ts":1000},{"user_id":"u2","area":4,"ts":-1})" + tail);
    EXPECT_EQ(json::to_json(PagedList<FenceSwitch>{{{"u1", 65535, 0}}, pages}),
              R"({"items":[{"user_id":"u1","fence":65535,"ts":0})" + tail);
    EXPECT_EQ(json::to_json(PagedList<AlarmRecord>{{sample_record()}, pages}),
              R"({"items":[)" + json::to_json(sample_record()) + tail);
    EXPECT_EQ(json::to_json(PagedList<AlarmRecord>{{}, {0, 0, 1, 20}}),
              R"({"items":[],"pagination":{"total_count":0,"total_pages":0,"current_page":1,"items_per_page":20}})");
    EXPECT_EQ(json::to_json(Pagination{4294967295u, 0, 0, 0}),
              R"({"total_count":4294967295,"total_pages":0,"current_page":0,"items_per_page":0})");
    // Only written in service; what is written reads back to the same text.
    const std::string page = json::to_json(PagedList<AlarmRecord>{{sample_record(), AlarmRecord{}}, pages});
    auto back = json::from_json<PagedList<AlarmRecord>>(page);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(json::to_json(*back), page);
}

struct Case {
    std::string input;
    std::string want;  // "ok" and the body as written back, or the full error text
};

template <class T>
std::string body_outcome(const std::string& text) {
    auto r = json::from_json<T>(text, {.track_path = true});
    return r ? "ok " + json::to_json(*r) : r.error().text();
}

TEST(RecordJson, RecordBodyWithPaths) {
    const std::string body =
        R"({"alarm_id":"a1","level":2,"position":[1,2.5],"area":3,"fence":4,"users":["u1"],"macs":[7],"data":0.5})";
    const std::string written =
        R"({"alarm_id":"a1","level":2,"position":[1.0,2.5],"area":3,"fence":4,"users":["u1"],"macs":[7],"data":0.5})";
    const std::vector<Case> cases = {
        {body, "ok " + written},
        {R"({"status":"resolved","id":"x",)" + body.substr(1), "ok " + written},
        {R"(["a1",2,[1,2.5],3,4,["u1"],[7],0.5])", "ok " + written},
        {R"({"alarm_id":"","level":0,"position":[],"area":0,"fence":0,"users":[],"macs":[],"data":0})",
         R"(ok {"alarm_id":"","level":0,"position":[],"area":0,"fence":0,"users":[],"macs":[],"data":0.0})"},
        {R"({"alarm_id":"a1","level":2,"position":[],"area":3,"fence":4,"users":[]})",
         "missing field `macs` at line 1 column 71"},
        {R"({"level":2})", "missing field `alarm_id` at line 1 column 11"},
        {R"({"alarm_id":"a","alarm_id":"a"})", "duplicate field `alarm_id` at line 1 column 26"},
        {R"({"alarm_id":"a1","level":256})", "level: invalid value: integer `256`, expected u8 at line 1 column 28"},
        {R"({"alarm_id":"a1","level":1.0})",
         "level: invalid type: floating point `1.0`, expected u8 at line 1 column 28"},
        {R"({"alarm_id":"a1","level":1,"position":[1,null]})",
         "position[1]: invalid type: unit value, expected f64 at line 1 column 45"},
        {R"({"alarm_id":"a1","level":1,"position":[],"area":0,"fence":0,"users":["a","b",3]})",
         "users[2]: invalid type: integer `3`, expected a string at line 1 column 78"},
        {R"({"alarm_id":"a1","level":1,"position":[],"area":0,"fence":0,"users":[],"macs":[1,-1]})",
         "macs[1]: invalid value: integer `-1`, expected u64 at line 1 column 83"},
        {R"({"alarm_id":"a1","level":1,"position":[],"area":0,"fence":0,"users":[],"macs":[],"data":null})",
         "data: invalid type: unit value, expected f32 at line 1 column 92"},
        {R"({"alarm_id":null})", "alarm_id: invalid type: unit value, expected a string at line 1 column 16"},
        {R"(["a1",2])", "invalid length 2, expected struct AlarmRecordBody with 8 elements at line 1 column 8"},
        {R"(["a1",2,[],3,4,[],[],0.5,1])",
         "invalid length 9, expected struct AlarmRecordBody with 8 elements at line 1 column 27"},
        {R"("a1")", "invalid type: string \"a1\", expected struct AlarmRecordBody at line 1 column 4"},
        {body + " x", "trailing characters at line 1 column 104"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_outcome<AlarmRecordBody>(c.input), c.want) << "input: " << c.input;
}

TEST(RecordJson, ActionBodyWithPaths) {
    const std::vector<Case> cases = {
        {R"({"status":"resolved","remark":"ok"})", R"(ok {"status":"resolved","remark":"ok"})"},
        {R"({"remark":"","status":"","record_id":"x"})", R"(ok {"status":"","remark":""})"},
        {R"(["ignored","r"])", R"(ok {"status":"ignored","remark":"r"})"},
        {R"(["ignored"])", "invalid length 1, expected struct AlarmActionBody with 2 elements at line 1 column 11"},
        {R"({"status":"a","status":"a","remark":""})", "duplicate field `status` at line 1 column 22"},
        {R"({"status":"a"})", "missing field `remark` at line 1 column 14"},
        {R"({"Status":"a","remark":""})", "missing field `status` at line 1 column 26"},
        {R"({"status":"a","remark":5})", "remark: invalid type: integer `5`, expected a string at line 1 column 24"},
        {R"(null)", "invalid type: unit value, expected struct AlarmActionBody at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_outcome<AlarmActionBody>(c.input), c.want) << "input: " << c.input;
}

}  // namespace
