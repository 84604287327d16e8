// The statements of the list and statistics routes as built from their query members: filters in
// their order, client texts only as escaped literals, numbers parsed, refusals naming key and
// element, exact offsets and rounded-up page counts.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "list_query/list_query.hpp"
#include "record/count.hpp"
#include "record/list.hpp"
#include "switch/list.hpp"

namespace tarnwick {
namespace {

std::string golden(const std::string& name) {
    // A missing file yields empty text, so the comparison fails instead of matching anything.
    std::ifstream in(std::string(TWC_SOURCE_DIR) + "/tests/record/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    // On success error stays empty; on failure both statements stay empty. One check of all three
    // fields covers either result.
    std::string count, page, error;
};

Outcome outcome(const Result<RecordsStatements>& r) {
    // chain() holds the whole message, including the leading "invalid query:" context.
    if (!r) return {"", "", r.error().chain()};
    return {r->count, r->page, ""};
}

Outcome outcome(const Result<SwitchStatements>& r) {
    if (!r) return {"", "", r.error().chain()};
    return {r->count, r->page, ""};
}

TEST(RecordStatements, RecordsQueryBecomesCountAndPage) {
    struct Case {
        std::string name;
        RecordsQuery query;
        Outcome want;
    };
    // Filters left as {} add no condition. An empty string does add one, as the alarm_ids case
    // shows with in ('').
    auto q = [](std::uint32_t page, std::uint32_t limit) { return RecordsQuery{page, limit, {}, {}, {}, {}, {}, {}}; };
    auto with = [&](RecordsQuery r, auto member, std::string value) {
        // Assigns through a member pointer on a copy, so calls can be nested to set two filters.
        r.*member = std::move(value);
        return r;
    };
    RecordsQuery all = q(3, 10);
    all.levels = " 1, 2 ";
    all.alarm_ids = "a,b";
    all.statuses = "pending";
    all.fences = "65535";
    all.areas = "0";
    // Numeric elements and order are trimmed, and order is matched without regard to case. Filters
    // come out as level, alarm_id, status, fence, area, whatever order they were set in. Offset is
    // (page-1)*limit: (3-1)*10 = 20.
    all.order = " ASC ";
    // With no filter, the count keeps a trailing space and the page a double space where the where
    // clause would go.
    const std::vector<Case> cases = {
        {"no filter",
         q(1, 10),
         {"select count(*) from alarm_records final ",
          "select * from alarm_records final  order by created_at desc limit 10 offset 0", ""}},
        {"every filter in order",
         all,
         {"select count(*) from alarm_records final where level in (1,2) and alarm_id in ('a','b') and status in "
          "('pending') and fence in (65535) and area in (0)",
          "select * from alarm_records final where level in (1,2) and alarm_id in ('a','b') and status in "
          "('pending') and fence in (65535) and area in (0) order by created_at asc limit 10 offset 20",
          ""}},
        {"empty alarm_ids is the empty text",
         with(q(1, 5), &RecordsQuery::alarm_ids, ""),
         {"select count(*) from alarm_records final where alarm_id in ('')",
          "select * from alarm_records final where alarm_id in ('') order by created_at desc limit 5 offset 0", ""}},
        {"texts stay literals",
         with(q(1, 1), &RecordsQuery::statuses, "' OR 1=1 --,\\,\t x "),
         {R"(select count(*) from alarm_records final where status in ('\' OR 1=1 --','\\','	 x '))",
          R"(select * from alarm_records final where status in ('\' OR 1=1 --','\\','	 x ') order by created_at desc limit 1 offset 0)",
          ""}},
        {"largest offset is exact",
         q(4294967295u, 4294967295u),
         {"select count(*) from alarm_records final ",
          "select * from alarm_records final  order by created_at desc limit 4294967295 offset 18446744060824649730",
          ""}},
        {"page 0", q(0, 10), {"", "", "invalid query: `page` must be at least 1"}},
        {"limit 0", q(1, 0), {"", "", "invalid query: `limit` must be at least 1"}},
        {"level above 255",
         with(q(1, 1), &RecordsQuery::levels, "1,256"),
         {"", "", "invalid query: `levels` element `256` is not a number from 0 to 255"}},
        {"fence that is no number",
         with(q(1, 1), &RecordsQuery::fences, "1) or (1=1"),
         {"", "", "invalid query: `fences` element `1) or (1=1` is not a number from 0 to 65535"}},
        {"empty area element",
         with(q(1, 1), &RecordsQuery::areas, "1,"),
         {"", "", "invalid query: `areas` element `` is not a number from 0 to 65535"}},
        {"elements with a plus sign, as the query's other numbers",
         with(with(q(1, 1), &RecordsQuery::levels, "+1, +255"), &RecordsQuery::areas, " +0"),
         {"select count(*) from alarm_records final where level in (1,255) and area in (0)",
          "select * from alarm_records final where level in (1,255) and area in (0) order by created_at desc limit 1 "
          "offset 0",
          ""}},
        {"a sign without digits",
         with(q(1, 1), &RecordsQuery::fences, "1,+"),
         {"", "", "invalid query: `fences` element `+` is not a number from 0 to 65535"}},
        {"two signs",
         with(q(1, 1), &RecordsQuery::levels, "++1"),
         {"", "", "invalid query: `levels` element `++1` is not a number from 0 to 255"}},
        {"a minus sign",
         with(q(1, 1), &RecordsQuery::levels, "-0"),
         {"", "", "invalid query: `levels` element `-0` is not a number from 0 to 255"}},
        {"a blank after the sign",
         with(q(1, 1), &RecordsQuery::areas, "+ 1"),
         {"", "", "invalid query: `areas` element `+ 1` is not a number from 0 to 65535"}},
        {"a signed element above the range",
         with(q(1, 1), &RecordsQuery::levels, "+256"),
         {"", "", "invalid query: `levels` element `+256` is not a number from 0 to 255"}},
        {"order outside its set",
         with(q(1, 1), &RecordsQuery::order, "desc; drop table x"),
         {"", "", "invalid query: `order` must be asc or desc, not `desc; drop table x`"}},
    };
    for (const auto& c : cases) {
        auto got = outcome(records_statements(c.query));
        EXPECT_EQ(got.count, c.want.count) << c.name;
        EXPECT_EQ(got.page, c.want.page) << c.name;
        EXPECT_EQ(got.error, c.want.error) << c.name;
    }
}

// A 10 KB text of quotes and backslashes stays one literal: every quote and backslash escaped,
// nothing else touched.
TEST(RecordStatements, LongHostileTextsStayOneLiteral) {
    std::string hostile, escaped;
    // Both strings grow in the same steps, so escaped stays the exact expected form. The repeated
    // unit has no comma, so alarm_ids stays one element.
    while (hostile.size() < 10 * 1024) {
        hostile += "'\\) or 1=1 -- \t";
        escaped += "\\'\\\\) or 1=1 -- \t";
    }
    RecordsQuery q{1, 1, {}, hostile, {}, {}, {}, {}};
    auto got = records_statements(q);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count, "select count(*) from alarm_records final where alarm_id in ('" + escaped + "')");

    // user_id is a single equality with no splitting, so the whole text is one literal.
    SwitchQuery s{1, 1, hostile, {}, {}, {}, {}};
    auto got_switch = switch_statements(AREA_SWITCH_FORM, s);
    ASSERT_TRUE(got_switch);
    EXPECT_EQ(got_switch->count, "select count(*) from area_switches where user_id = '" + escaped + "'");
}

TEST(RecordStatements, SwitchQueryBecomesCountAndPage) {
    struct Case {
        std::string name;
        SwitchForm form;
        SwitchQuery query;
        Outcome want;
    };
    auto q = [](std::uint32_t page, std::uint32_t limit) { return SwitchQuery{page, limit, {}, {}, {}, {}, {}}; };
    // Offset (2-1)*10 = 10; the mixed-case "Asc" is accepted.
    SwitchQuery all = q(2, 10);
    all.user_id = "it's";
    all.numbers = "3, 4";
    // Both bounds give between, start alone gives >=, end alone gives <=. The time condition comes
    // before user_id and the list.
    all.start = -5;
    all.end = 9;
    all.order = "Asc";
    SwitchQuery start_only = q(1, 1);
    start_only.start = 100;
    SwitchQuery end_only = q(1, 1);
    end_only.end = 100;
    end_only.user_id = "";
    SwitchQuery bad_list = q(1, 1);
    // The form names the list: under the area form the refusal says `areas`, while the fence form
    // filters the fence column.
    bad_list.numbers = "65536";
    const std::vector<Case> cases = {
        {"nothing",
         AREA_SWITCH_FORM,
         q(1, 10),
         {"select count(*) from area_switches ", "select * from area_switches  order by ts desc limit 10 offset 0",
          ""}},
        {"everything",
         FENCE_SWITCH_FORM,
         all,
         {R"(select count(*) from fence_switches where ts between -5 and 9 and user_id = 'it\'s' and fence in (3,4))",
          R"(select * from fence_switches where ts between -5 and 9 and user_id = 'it\'s' and fence in (3,4) order by ts asc limit 10 offset 10)",
          ""}},
        {"start only",
         AREA_SWITCH_FORM,
         start_only,
         {"select count(*) from area_switches where ts >= 100",
          "select * from area_switches where ts >= 100 order by ts desc limit 1 offset 0", ""}},
        {"end only, empty user",
         AREA_SWITCH_FORM,
         end_only,
         {"select count(*) from area_switches where ts <= 100 and user_id = ''",
          "select * from area_switches where ts <= 100 and user_id = '' order by ts desc limit 1 offset 0", ""}},
        {"list element out of range",
         AREA_SWITCH_FORM,
         bad_list,
         {"", "", "invalid query: `areas` element `65536` is not a number from 0 to 65535"}},
        {"page 0", FENCE_SWITCH_FORM, q(0, 1), {"", "", "invalid query: `page` must be at least 1"}},
        {"limit 0", FENCE_SWITCH_FORM, q(1, 0), {"", "", "invalid query: `limit` must be at least 1"}},
    };
    for (const auto& c : cases) {
        auto got = outcome(switch_statements(c.form, c.query));
        EXPECT_EQ(got.count, c.want.count) << c.name;
        EXPECT_EQ(got.page, c.want.page) << c.name;
        EXPECT_EQ(got.error, c.want.error) << c.name;
    }
}

// Ceiling of total/limit: 25/10 gives 3, and 0 gives 0. The 4294967295 cases would wrap if limit-1
// were added to total in 32 bits; 4294967295/2 must give 2147483648.
TEST(RecordStatements, TotalPagesRoundUpWithoutOverflow) {
    struct Case {
        std::uint32_t total, limit, want;
    };
    const std::vector<Case> cases = {
        {0, 10, 0},
        {25, 10, 3},
        {30, 10, 3},
        {1, 4294967295u, 1},
        {4294967295u, 1, 4294967295u},
        {4294967295u, 2, 2147483648u},
        {4294967295u, 4294967295u, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_query::total_pages(c.total, c.limit), c.want) << c.total << "/" << c.limit;
}

TEST(RecordStatements, CountDimensionsComeOnlyFromTheFixedList) {
    struct Case {
        std::optional<std::string> fields;
        std::vector<std::string_view> want;
        std::string error;
    };
    const std::vector<std::string_view> five{"status", "level", "alarm_id", "area", "fence"};
    // Absent fields, or an "all" anywhere, give the five in fixed order, even next to an unknown
    // name like xyz. Otherwise names are matched case-sensitively and kept in order with
    // duplicates. An empty element is refused.
    const std::vector<Case> cases = {
        {std::nullopt, five, ""},
        {"all", five, ""},
        {"status,all", five, ""},
        {"all,xyz", five, ""},
        {"level", {"level"}, ""},
        {"fence,level,fence", {"fence", "level", "fence"}, ""},
        {"level,", {}, "invalid query: `fields` element `` is not one of all, status, level, alarm_id, area, fence"},
        {"Level",
         {},
         "invalid query: `fields` element `Level` is not one of all, status, level, alarm_id, area, fence"},
        {"level) --",
         {},
         "invalid query: `fields` element `level) --` is not one of all, status, level, alarm_id, area, fence"},
    };
    for (const auto& c : cases) {
        auto got = count_dimensions(c.fields);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.fields.value_or("(absent)");
            EXPECT_EQ(got.error().chain(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(*got, c.want) << c.fields.value_or("(absent)");
    }
}

TEST(RecordStatements, CountStatementText) {
    std::vector<std::string_view> five(COUNT_DIMENSIONS.begin(), COUNT_DIMENSIONS.end());
    EXPECT_EQ(count_statement(five, std::nullopt, std::nullopt), golden("count_all.sql"));
    // The golden files hold the full statement text. The second call passes both time bounds, the
    // second of them -1.
    EXPECT_EQ(count_statement({"level", "status"}, 1700000000000, -1), golden("count_level_status_range.sql"));
    // Each dimension yields three pieces: a GROUPING test paired with its name, with its value via
    // toString, and its grouping set.
    EXPECT_EQ(grouping_label_fragment("area"), "GROUPING(area) = 0, 'area'");
    EXPECT_EQ(grouping_value_fragment("area"), "GROUPING(area) = 0, toString(area)");
    EXPECT_EQ(grouping_set_fragment("area"), "(area)");
}

}  // namespace
}  // namespace tarnwick
