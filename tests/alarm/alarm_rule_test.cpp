// Alarm rules: the stored text, the readers of one rule and of a rule list with and without paths,
// the value tree of the live event and independent copies.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "alarm/alarm.hpp"
#include "json/json.hpp"

namespace {

namespace json = tarnwick::json;
using tarnwick::Alarm;

// One text to read, paired with the expected result.
struct Case {
    std::string input;
    std::string want;  // the text written back, or the error message
};

// Turns a text into either the rule written back or the error message, so one string comparison
// covers both success and failure.
std::string outcome(std::string_view text) {
    auto r = tarnwick::read_alarm(text);
    return r ? tarnwick::write_alarm(*r) : r.error().message;
}

const std::string sos = R"({"Individual":{"Sos":{}}})";
// write_alarm puts the fields in declaration order and writes null for each absent optional field.
const std::string a1_written =
    R"({"id":"A1","level":2,"time_window_ms":500,"cron":null,"data":{"Individual":{"Sos":{}}},"extra":null,)"
    R"("groups":null,"sound":null,"tts":null})";
// The same rule as a value tree, where keys come out in alphabetical order.
const std::string a1_sorted =
    R"({"cron":null,"data":{"Individual":{"Sos":{}}},"extra":null,"groups":null,"id":"A1","level":2,"sound":null,)"
    R"("time_window_ms":500,"tts":null})";

// A rule with the four required keys, then `rest` (starting with a comma) inside the object.
std::string rule(std::string_view id, std::string_view data = sos, std::string_view rest = "") {
    // Only the four fields required by the reader are present; every optional field is left
    // absent.
    return R"({"id":")" + std::string(id) + R"(","level":1,"time_window_ms":5,"data":)" + std::string(data) +
           std::string(rest) + "}";
}

// Only four fields are set, so the other five come out as null. An empty list gives "[]".
TEST(AlarmRule, DocumentedTexts) {
    Alarm a;
    a.id = "A1";
    a.level = 2;
    a.time_window_ms = 500;
    a.data = tarnwick::IndividualAlarm{tarnwick::individual::Sos{}};
    EXPECT_EQ(tarnwick::write_alarm(a), a1_written);
    EXPECT_EQ(json::to_json(tarnwick::alarm_to_value(a)), a1_sorted);
    EXPECT_EQ(json::to_json(tarnwick::alarms_to_value({a})), "[" + a1_sorted + "]");
    EXPECT_EQ(json::to_json(tarnwick::alarms_to_value({})), "[]");
}

TEST(AlarmRule, ReadAndWrittenBack) {
    // Key order does not matter. The array form holds the nine fields by position in write order,
    // so both forms read to the same rule.
    const std::vector<Case> cases = {
        {R"({"id":"A1","level":2,"time_window_ms":500,"data":)" + sos + "}", a1_written},
        {R"({"data":)" + sos + R"(,"time_window_ms":500,"level":2,"id":"A1"})", a1_written},
        {R"({"id":"A1","level":2,"time_window_ms":500,"cron":null,"data":)" + sos +
             R"(,"extra":null,"groups":null,"sound":null,"tts":null})",
         a1_written},
        {R"(["A1",2,500,null,)" + sos + ",null,null,null,null]", a1_written},
        // Keys of no field are dropped, whatever they hold; ID is not id.
        {R"({"ID":"x","note":{"deep":[1,{"q":null}]},"id":"A1","level":2,"time_window_ms":500,"data":)" + sos + "}",
         a1_written},
        // Every field given; extra objects come back with sorted keys, the last of a repeated key
        // winning; empty texts and lists stay distinct from absent ones.
        {R"({"id":"","level":255,"time_window_ms":-9223372036854775808,"cron":"","data":{"Custom":{"expr":"a > 1","index":2}},)"
         R"("extra":{"b":1,"a":[true,null,"x",-3,1.5e300],"b":{"k":2,"c":1}},"groups":[],"sound":0,"tts":"ü \"hi\"\n"})",
         R"({"id":"","level":255,"time_window_ms":-9223372036854775808,"cron":"","data":{"Custom":{"expr":"a > 1","index":2}},)"
         R"("extra":{"a":[true,null,"x",-3,1.5e300],"b":{"c":1,"k":2}},"groups":[],"sound":0,"tts":"ü \"hi\"\n"})"},
        {rule("g", sos,
              R"(,"cron":"0 * 8-18 * * Mon-Fri *","groups":["night","day"],"extra":"note","sound":7,"tts":"Leave")"),
         R"({"id":"g","level":1,"time_window_ms":5,"cron":"0 * 8-18 * * Mon-Fri *","data":{"Individual":{"Sos":{}}},)"
         R"("extra":"note","groups":["night","day"],"sound":7,"tts":"Leave"})"},
        {rule("c", R"({"Collective":[60000,{"AreaCongestion":[[7],[[2,null],null,null,null],3]}]})"),
         R"({"id":"c","level":1,"time_window_ms":5,"cron":null,"data":{"Collective":{"check_interval_ms":60000,"data":)"
         R"({"AreaCongestion":{"areas":[7],"levels":[[2,null],null,null,null],"max_distance":3.0}}}},"extra":null,)"
         R"("groups":null,"sound":null,"tts":null})"},
    };
    // The input is printed with any failure, because several cases share the same expected text.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.input;
}

TEST(AlarmRule, ReadingErrors) {
    // Eight positional elements with the list still open; the cases close it to make 8 elements or
    // extend it to 10.
    const std::string eight = R"(["A1",2,500,null,)" + sos + ",null,null,null";
    const std::vector<Case> cases = {
        {R"({"level":2,"time_window_ms":500,"data":)" + sos + "}", "missing field `id`"},
        {R"({"time_window_ms":500,"data":)" + sos + "}", "missing field `id`"},
        {R"({"ID":"A1","level":2,"time_window_ms":500,"data":)" + sos + "}", "missing field `id`"},
        {R"({"id":"A1","level":2})", "missing field `time_window_ms`"},
        {R"({"id":"A1","level":2,"time_window_ms":500,"tts":"x"})", "missing field `data`"},
        {rule("a", sos, R"(,"sound":300)"), "invalid value: integer `300`, expected u8"},
        {R"({"id":"a","level":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"id":"a","level":1,"time_window_ms":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":"a","level":1,"time_window_ms":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
        {rule("a", sos, R"(,"groups":"night")"), "invalid type: string \"night\", expected a sequence"},
        {rule("a", sos, R"(,"groups":["night",1])"), "invalid type: integer `1`, expected a string"},
        {rule("a", sos, R"(,"cron":5)"), "invalid type: integer `5`, expected a string"},
        {rule("a", R"("Individual")"), "invalid type: unit variant, expected newtype variant"},
        {rule("a", R"({"Individual":{"Sos":{}},"Custom":{}})"),
         "invalid length 2, expected enum AlarmData with 1 member"},
        {rule("a", sos, R"(,"cron":null,"cron":"x")"), "duplicate field `cron`"},
        {rule("a", sos, R"(,"extra":null,"extra":null)"), "duplicate field `extra`"},
        {rule("a", sos, R"(,"extra":{"a":[1,]})"), "trailing comma"},
        {eight + "]", "invalid length 8, expected struct Alarm with 9 elements"},
        {"[]", "invalid length 0, expected struct Alarm with 9 elements"},
        {eight + ",null,null]", "invalid length 10, expected struct Alarm with 9 elements"},
        {R"("A1")", "invalid type: string \"A1\", expected struct Alarm"},
        {"null", "invalid type: unit value, expected struct Alarm"},
        {rule("a") + " x", "trailing characters"},
        {"", "EOF while parsing a value"},
    };
    // Each message names what was found and what was expected, and missing or duplicate keys are
    // named in backticks.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.input;
}

// The rule load joins the stored texts into one array; the route that replaces the rules reads
// its body as one. Either way one bad rule fails the whole list.
TEST(AlarmRule, ListReader) {
    // Whitespace around an empty array is accepted and gives an empty list.
    auto empty = tarnwick::read_alarms(" [ ] ");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());

    // The second rule goes through read and write, so the joined text holds it in its written
    // form.
    const std::string second = rule("b", R"({"Custom":{"expr":"x","index":0}})", R"(,"groups":[])");
    auto stored = tarnwick::read_alarm(second);
    ASSERT_TRUE(stored) << stored.error().text();
    const std::string joined = "[" + a1_written + "," + tarnwick::write_alarm(*stored) + "," + a1_written + "]";
    // Both list readers run on the same text and must return the same rules.
    for (auto* read : {&tarnwick::read_alarms, &tarnwick::read_alarms_tracking_path}) {
        auto rules = read(joined);
        ASSERT_TRUE(rules) << rules.error().text();
        ASSERT_EQ(rules->size(), 3u);
        EXPECT_EQ(tarnwick::write_alarm(rules->at(0)), a1_written);
        EXPECT_EQ(rules->at(1), *stored);
        EXPECT_EQ(rules->at(2), rules->at(0));  // same id twice: the list keeps both
    }

    const std::vector<Case> cases = {
        {rule("a"), "invalid type: map, expected a sequence"},
        {"null", "invalid type: unit value, expected a sequence"},
        {"", "EOF while parsing a value"},
        {"[" + rule("a"), "EOF while parsing a list"},
        {"[" + rule("a") + ",]", "trailing comma"},
        {"[" + rule("a") + "] []", "trailing characters"},
        {"[" + rule("a") + "," + rule("b", R"("Custom")") + "]",
         "invalid type: unit variant, expected newtype variant"},
    };
    // The list must be a JSON array. One bad element fails the whole list, as the last case shows.
    for (const auto& c : cases) {
        auto r = tarnwick::read_alarms(c.input);
        EXPECT_EQ(r ? "ok" : r.error().message, c.want) << c.input;
    }
}

// Both readers fail on the same texts with the same message and position; the path-tracking one
// puts the path of the failing value first.
TEST(AlarmRule, ListErrorPaths) {
    struct PathCase {
        std::string input;
        std::string path;
        std::string message;
    };
    // Paths index list elements and positional fields as [n] and name object keys as .key. Missing
    // or duplicate fields point at the object that contains them.
    const std::string ok = rule("a");
    const std::vector<PathCase> cases = {
        {"[" + ok + "," + ok + "," + rule("c", R"({"Individual":{"Battery":{"battery":300}}})") + "]",
         "[2].data.Individual.Battery.battery", "invalid value: integer `300`, expected u8"},
        {R"([{"id":"a","level":256}])", "[0].level", "invalid value: integer `256`, expected u8"},
        {R"([{"level":1,"time_window_ms":5,"data":)" + sos + "}]", "[0]", "missing field `id`"},
        {"[" + rule("a", sos, R"(,"cron":null,"cron":"x")") + "]", "[0]", "duplicate field `cron`"},
        {"[" + ok + "," + rule("b", R"({"Custom":{"expr":7,"index":0}})") + "]", "[1].data.Custom.expr",
         "invalid type: integer `7`, expected a string"},
        {"[" + rule("a", R"({"Custom":{"index":0}})") + "]", "[0].data.Custom", "missing field `expr`"},
        {"[" + rule("a", R"({"Individual":{"Sosx":{}}})") + "]", "[0].data.Individual",
         "unknown variant `Sosx`, expected one of `Sos`, `Fall`, `Battery`, `FenceInside`, `FenceOutside`, "
         "`FenceEnter`, `FenceExit`, `FenceStay`, `FenceLeave`"},
        {"[" + rule("a", R"({"Individuals":{}})") + "]", "[0].data",
         "unknown variant `Individuals`, expected one of `Individual`, `Collective`, `Custom`"},
        {"[" + rule("a", R"({"Individual":{"FenceStay":{"fence":1}}})") + "]", "[0].data.Individual.FenceStay",
         "missing field `levels`"},
        {"[" + rule("a", R"({"Individual":{"FenceEnter":{"fence":1,"exclude_prev_fences":[2,-3]}}})") + "]",
         "[0].data.Individual.FenceEnter.exclude_prev_fences[1]", "invalid value: integer `-3`, expected u16"},
        {"[" +
             rule(
                 "a",
                 R"({"Collective":{"check_interval_ms":5,"data":{"FenceInside":{"fence":1,"levels":[null,[1,-1],null,null]}}}})") +
             "]",
         "[0].data.Collective.data.FenceInside.levels[1][1]", "invalid value: integer `-1`, expected u64"},
        {"[" + rule("a", R"({"Collective":[5,{"FenceCongestion":[[1],[null,null,null,null],null]}]})") + "]",
         "[0].data.Collective[1].FenceCongestion[2]", "invalid type: unit value, expected f64"},
        {"[" + rule("a", sos, R"(,"groups":["day",1])") + "]", "[0].groups[1]",
         "invalid type: integer `1`, expected a string"},
        {"[" + ok + R"(,["b",1,5,null,{"Individual":{"Battery":[1]}},null,null,300,null]])", "[1][7]",
         "invalid value: integer `300`, expected u8"},
        {"[" + ok + ",5]", "[1]", "invalid type: integer `5`, expected struct Alarm"},
        {"{}", "", "invalid type: map, expected a sequence"},
        {"[" + ok + "] x", "", "trailing characters"},
    };
    // The plain reader never sets a path. The tracked text is the path, then ": ", then the plain
    // text; the prefix is dropped when the path is empty.
    for (const auto& c : cases) {
        auto plain = tarnwick::read_alarms(c.input);
        auto tracked = tarnwick::read_alarms_tracking_path(c.input);
        ASSERT_FALSE(plain) << c.input;
        ASSERT_FALSE(tracked) << c.input;
        EXPECT_EQ(plain.error().message, c.message) << c.input;
        EXPECT_EQ(plain.error().path, "") << c.input;
        EXPECT_EQ(tracked.error().message, c.message) << c.input;
        EXPECT_EQ(tracked.error().path, c.path) << c.input;
        EXPECT_EQ(tracked.error().text(), (c.path.empty() ? "" : c.path + ": ") + plain.error().text()) << c.input;
    }

    // The full text with its position, over several lines as a browser may send it.
    const std::string body =
        "[\n  " + ok + ",\n  " + ok + ",\n  " + rule("c", R"({"Individual":{"Battery":{"battery":300}}})") + "\n]";
    auto tracked = tarnwick::read_alarms_tracking_path(body);
    ASSERT_FALSE(tracked);
    EXPECT_EQ(tracked.error().text(),
              "[2].data.Individual.Battery.battery: invalid value: integer `300`, expected u8 at line 4 column 87");
    // Reading a single rule gives a path without a leading index.
    auto one = tarnwick::read_alarm_tracking_path(R"({"id":"a","level":1,"time_window_ms":"5"})");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), "time_window_ms: invalid type: string \"5\", expected i64 at line 1 column 40");
}

// The live event carries the rules as a value tree: every object, at every level, in key order.
TEST(AlarmRule, ValueTreeKeyOrder) {
    auto rules = tarnwick::read_alarms(
        "[" + a1_written + "," +
        rule("z", R"({"Individual":{"FenceEnter":{"fence":3,"exclude_prev_fences":null}}})",
             R"(,"extra":{"z":1,"a":{"y":2,"b":[{"d":0,"c":0}]}},"tts":"t","sound":9,"groups":["x"],"cron":"c")") +
        "]");
    ASSERT_TRUE(rules) << rules.error().text();
    // Objects are sorted at every depth, including objects inside arrays, while array elements
    // keep their order: [{"d","c"}] becomes [{"c","d"}].
    EXPECT_EQ(json::to_json(tarnwick::alarms_to_value(*rules)),
              "[" + a1_sorted + "," +
                  R"({"cron":"c","data":{"Individual":{"FenceEnter":{"exclude_prev_fences":null,"fence":3}}},)"
                  R"("extra":{"a":{"b":[{"c":0,"d":0}],"y":2},"z":1},"groups":["x"],"id":"z","level":1,"sound":9,)"
                  R"("time_window_ms":5,"tts":"t"})" +
                  "]");
    // The tree holds numbers by kind: level and sound unsigned, the repeat window signed when negative.
    Alarm negative = rules->at(0);
    // A negative window must stay signed in the tree, while level is stored as unsigned.
    negative.time_window_ms = -1;
    const json::Value tree = tarnwick::alarm_to_value(negative);
    EXPECT_EQ(tree.find("time_window_ms")->kind(), json::Value::Kind::signed_int);
    EXPECT_EQ(tree.find("level")->kind(), json::Value::Kind::unsigned_int);
}

// The rule tables hold copies; changing one must never reach another.
TEST(AlarmRule, CopiesAreIndependent) {
    const std::string text =
        rule("r", R"({"Individual":{"FenceLeave":{"fences":[1,2],"levels":[[600,null],null,null,null]}}})",
             R"(,"extra":{"a":[1,2]},"groups":["g"],"cron":"c","tts":"t")");
    auto original = tarnwick::read_alarm(text);
    ASSERT_TRUE(original) << original.error().text();
    // The copy starts out equal, so the inequality below comes only from the changes made to it.
    Alarm copy = *original;
    ASSERT_EQ(copy, *original);

    // The changes reach every owned part: the id text, the groups list, cron, tts, extra, and the
    // nested fences and levels of the condition.
    copy.id += "2";
    copy.groups->push_back("h");
    *copy.cron += "x";
    copy.tts.reset();
    copy.extra = json::Value::from_array({});
    auto& leave = std::get<tarnwick::individual::FenceLeave>(std::get<tarnwick::IndividualAlarm>(copy.data));
    leave.fences.push_back(3);
    leave.levels[0]->first = 1;
    leave.levels[3] = tarnwick::LevelBounds{5, 6};

    EXPECT_NE(copy, *original);
    // The original still writes the same text as a fresh read of the source, so none of the copy's
    // changes reached it.
    EXPECT_EQ(tarnwick::write_alarm(*original), tarnwick::write_alarm(*tarnwick::read_alarm(text)));
}

}  // namespace
