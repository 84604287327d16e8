// Rule kinds and individual conditions: their JSON forms, reading errors and value trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm/alarm.hpp"
#include "json/json.hpp"

namespace {

namespace json = tarnwick::json;
using tarnwick::AlarmData;
using tarnwick::IndividualAlarm;

// One string holds either outcome, so success and failure are compared the same way.
struct Case {
    std::string input;
    std::string want;  // the text written back, or the error message
};

// A read value is written back, so one comparison covers both reading and writing. A failed read
// yields only the error message.
template <class T>
std::string outcome(std::string_view text) {
    auto r = json::from_json<T>(text);
    return r ? json::to_json(*r) : r.error().message;
}

template <class T>
void expect_all(const std::vector<Case>& cases) {
    // The input is streamed into the failure output to name the failing row.
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.input), c.want) << c.input;
}

// The variant names in the order the error message lists them. Every unknown-variant error for
// IndividualAlarm ends with this list, for example when reading "Alarm" or the lowercase "sos".
const std::string nine_names =
    "one of `Sos`, `Fall`, `Battery`, `FenceInside`, `FenceOutside`, `FenceEnter`, `FenceExit`, `FenceStay`, "
    "`FenceLeave`";

// There are two accepted read forms: an object with named fields, or an array with the fields in
// declaration order ({"Battery":[20]} gives battery 20). Unknown fields such as Fall's "note" and
// "more" are dropped, and an empty array reads as Sos's empty struct.
TEST(AlarmIndividual, ReadAndWrittenBack) {
    // The written form is always an object with fields in declaration order, so FenceLeave read
    // levels-first comes back fences-first. An absent exclude_prev_fences writes null, while []
    // stays []. Repeated fences [2,1,2] are kept, and the bounds 255 and 65535 pass.
    expect_all<IndividualAlarm>({
        {R"({"Sos":{}})", R"({"Sos":{}})"},
        {R"({"Fall":{}})", R"({"Fall":{}})"},
        {R"({"Sos":[]})", R"({"Sos":{}})"},
        {R"({"Fall":{"note":1,"more":[{}]}})", R"({"Fall":{}})"},
        {R"( { "Battery" : { "battery" : 0 } } )", R"({"Battery":{"battery":0}})"},
        {R"({"Battery":{"battery":255}})", R"({"Battery":{"battery":255}})"},
        {R"({"Battery":[20]})", R"({"Battery":{"battery":20}})"},
        {R"({"FenceInside":{"fences":[1,2]}})", R"({"FenceInside":{"fences":[1,2]}})"},
        {R"({"FenceInside":{"fences":[]}})", R"({"FenceInside":{"fences":[]}})"},
        {R"({"FenceOutside":{"fences":[2,1,2]}})", R"({"FenceOutside":{"fences":[2,1,2]}})"},
        {R"({"FenceEnter":{"fence":3,"exclude_prev_fences":[1,2]}})",
         R"({"FenceEnter":{"fence":3,"exclude_prev_fences":[1,2]}})"},
        {R"({"FenceEnter":{"fence":3}})", R"({"FenceEnter":{"fence":3,"exclude_prev_fences":null}})"},
        {R"({"FenceEnter":{"fence":3,"exclude_prev_fences":[]}})",
         R"({"FenceEnter":{"fence":3,"exclude_prev_fences":[]}})"},
        {R"({"FenceEnter":[3,null]})", R"({"FenceEnter":{"fence":3,"exclude_prev_fences":null}})"},
        {R"({"FenceExit":{"fence":65535}})", R"({"FenceExit":{"fence":65535}})"},
        {R"({"FenceStay":{"fence":3,"levels":[[600,null],null,null,null]}})",
         R"({"FenceStay":{"fence":3,"levels":[[600,null],null,null,null]}})"},
        {R"({"FenceLeave":{"levels":[[600,null],null,null,[1,2]],"fences":[4]}})",
         R"({"FenceLeave":{"fences":[4],"levels":[[600,null],null,null,[1,2]]}})"},
    });
}

// A bare string is a unit variant and is refused, because every variant carries a struct. An enum
// object needs exactly one key: {} reports 0 and two keys report 2.
TEST(AlarmIndividual, ReadingErrors) {
    // 256 and -1 fail as u8, 20.5 fails as a float, and "20" fails as a string. The array form
    // needs exactly the field count, so [3] fails for FenceEnter even though exclude_prev_fences
    // may be left out by name. fences cannot be null, levels must have 4 entries, and each entry
    // present must be a pair.
    expect_all<IndividualAlarm>({
        {R"("Sos")", "invalid type: unit variant, expected struct variant"},
        {R"("Fall")", "invalid type: unit variant, expected struct variant"},
        {R"("FenceLeave")", "invalid type: unit variant, expected struct variant"},
        {R"("Alarm")", "unknown variant `Alarm`, expected " + nine_names},
        {R"({"sos":{}})", "unknown variant `sos`, expected " + nine_names},
        {R"({"Sos":null})", "invalid type: unit value, expected struct variant IndividualAlarm::Sos"},
        {R"({"Fall":true})", "invalid type: boolean `true`, expected struct variant IndividualAlarm::Fall"},
        {R"({"Sos":[1]})", "invalid length 1, expected struct variant IndividualAlarm::Sos with 0 elements"},
        {R"({"Sos":{},"Fall":{}})", "invalid length 2, expected enum IndividualAlarm with 1 member"},
        {"{}", "invalid length 0, expected enum IndividualAlarm with 1 member"},
        {"null", "invalid type: unit value, expected enum IndividualAlarm"},
        {"[]", "invalid type: sequence, expected enum IndividualAlarm"},
        {R"({"Sos":{})", "EOF while parsing an object"},
        {R"({"Battery":{"battery":256}})", "invalid value: integer `256`, expected u8"},
        {R"({"Battery":{"battery":-1}})", "invalid value: integer `-1`, expected u8"},
        {R"({"Battery":{"battery":20.5}})", "invalid type: floating point `20.5`, expected u8"},
        {R"({"Battery":{"battery":"20"}})", "invalid type: string \"20\", expected u8"},
        {R"({"Battery":[20,30]})", "invalid length 2, expected struct variant IndividualAlarm::Battery with 1 element"},
        {R"({"Battery":[]})", "invalid length 0, expected struct variant IndividualAlarm::Battery with 1 element"},
        {R"({"Battery":{}})", "missing field `battery`"},
        {R"({"FenceExit":{"fence":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"FenceExit":[]})", "invalid length 0, expected struct variant IndividualAlarm::FenceExit with 1 element"},
        {R"({"FenceInside":{"fences":null}})", "invalid type: unit value, expected a sequence"},
        {R"({"FenceInside":[]})",
         "invalid length 0, expected struct variant IndividualAlarm::FenceInside with 1 element"},
        {R"({"FenceOutside":{"fences":[1,65536]}})", "invalid value: integer `65536`, expected u16"},
        {R"({"FenceOutside":{"fences":1}})", "invalid type: integer `1`, expected a sequence"},
        {R"({"FenceEnter":{"fence":3,"exclude_prev_fences":null,"exclude_prev_fences":[1]}})",
         "duplicate field `exclude_prev_fences`"},
        {R"({"FenceEnter":{"fence":3,"exclude_prev_fences":7}})", "invalid type: integer `7`, expected a sequence"},
        {R"({"FenceEnter":{"exclude_prev_fences":[]}})", "missing field `fence`"},
        {R"({"FenceEnter":[3]})",
         "invalid length 1, expected struct variant IndividualAlarm::FenceEnter with 2 elements"},
        {R"({"FenceStay":[3]})",
         "invalid length 1, expected struct variant IndividualAlarm::FenceStay with 2 elements"},
        {R"({"FenceLeave":[[1]]})",
         "invalid length 1, expected struct variant IndividualAlarm::FenceLeave with 2 elements"},
        {R"({"FenceStay":{"levels":[null,null,null,null]}})", "missing field `fence`"},
        {R"({"FenceStay":{"fence":3}})", "missing field `levels`"},
        {R"({"FenceLeave":{}})", "missing field `fences`"},
        {R"({"FenceStay":{"fence":3,"levels":[null,null,null]}})", "invalid length 3, expected a tuple of size 4"},
        {R"({"FenceLeave":{"fences":[],"levels":[[1],null,null,null]}})",
         "invalid length 1, expected a tuple of size 2"},
    });
}

// inside is the collective FenceInside, with one fence and levels. This differs from the
// individual FenceInside with its fences list.
TEST(AlarmData, ReadAndWrittenBack) {
    const std::string inside = R"({"FenceInside":{"fence":3,"levels":[[1,5],null,null,null]}})";
    // Custom's expr keeps escaped quotes and the newline, index reads the full u64 maximum, and
    // the unknown "note" is dropped. Collective writes check_interval_ms before data whatever the
    // input order.
    expect_all<AlarmData>({
        {R"({"Custom":{"expr":"x","index":0}})", R"({"Custom":{"expr":"x","index":0}})"},
        {R"({"Custom":{"index":1000,"expr":"","note":{"a":[]}}})", R"({"Custom":{"expr":"","index":1000}})"},
        {R"({"Custom":["a \"b\"\n",18446744073709551615]})",
         R"({"Custom":{"expr":"a \"b\"\n","index":18446744073709551615}})"},
        {R"({"Individual":{"Battery":{"battery":20}}})", R"({"Individual":{"Battery":{"battery":20}}})"},
        {R"({"Collective":{"check_interval_ms":500,"data":)" + inside + "}}",
         R"({"Collective":{"check_interval_ms":500,"data":)" + inside + "}}"},
        {R"({"Collective":{"data":)" + inside + R"(,"check_interval_ms":0}})",
         R"({"Collective":{"check_interval_ms":0,"data":)" + inside + "}}"},
        {R"({"Collective":[18446744073709551615,)" + inside + "]}",
         R"({"Collective":{"check_interval_ms":18446744073709551615,"data":)" + inside + "}}"},
    });
}

// Individual and Custom are newtype variants and Collective is a struct variant, which is what the
// bare-string errors name. Errors inside Custom name struct CustomAlarm, and index -1 fails as
// usize.
TEST(AlarmData, ReadingErrors) {
    const std::string names = "one of `Individual`, `Collective`, `Custom`";
    // A non-string key such as 1 is refused as a variant identifier. Collective's data accepts
    // only the four collective variants, so Sos is refused with their names.
    expect_all<AlarmData>({
        {R"("Individual")", "invalid type: unit variant, expected newtype variant"},
        {R"("Custom")", "invalid type: unit variant, expected newtype variant"},
        {R"("Collective")", "invalid type: unit variant, expected struct variant"},
        {R"("custom")", "unknown variant `custom`, expected " + names},
        {R"({"custom":{"expr":"x","index":0}})", "unknown variant `custom`, expected " + names},
        {R"({1:{}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"Custom":{"expr":"x","index":0},"Custom":{"expr":"x","index":0}})",
         "invalid length 2, expected enum AlarmData with 1 member"},
        {R"({"Custom":{"expr":"x","index":0})", "EOF while parsing an object"},
        {"null", "invalid type: unit value, expected enum AlarmData"},
        {"{}", "invalid length 0, expected enum AlarmData with 1 member"},
        {"[]", "invalid type: sequence, expected enum AlarmData"},
        {R"({"Individual":"Sos"})", "invalid type: unit variant, expected struct variant"},
        {R"({"Individual":null})", "invalid type: unit value, expected enum IndividualAlarm"},
        {R"({"Custom":null})", "invalid type: unit value, expected struct CustomAlarm"},
        {R"({"Custom":{"index":1}})", "missing field `expr`"},
        {R"({"Custom":{}})", "missing field `expr`"},
        {R"({"Custom":{"expr":"x"}})", "missing field `index`"},
        {R"({"Custom":{"expr":"x","expr":"y","index":1}})", "duplicate field `expr`"},
        {R"({"Custom":{"expr":1,"index":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"Custom":{"expr":"x","index":-1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"Custom":{"expr":"x","index":1.5}})", "invalid type: floating point `1.5`, expected usize"},
        {R"({"Custom":["x"]})", "invalid length 1, expected struct CustomAlarm with 2 elements"},
        {R"({"Custom":["x",1,2]})", "invalid length 3, expected struct CustomAlarm with 2 elements"},
        {R"({"Collective":null})", "invalid type: unit value, expected struct variant AlarmData::Collective"},
        {R"({"Collective":[500]})", "invalid length 1, expected struct variant AlarmData::Collective with 2 elements"},
        {R"({"Collective":{"data":{"FenceInside":{"fence":1,"levels":[null,null,null,null]}}}})",
         "missing field `check_interval_ms`"},
        {R"({"Collective":{"check_interval_ms":5}})", "missing field `data`"},
        {R"({"Collective":{"check_interval_ms":-5}})", "invalid value: integer `-5`, expected u64"},
        {R"({"Collective":{"check_interval_ms":5,"data":{"Sos":{}}}})",
         "unknown variant `Sos`, expected one of `FenceInside`, `FenceOutside`, `FenceCongestion`, `AreaCongestion`"},
    });
}

// Value trees keep every object's keys in ascending order; only FenceEnter's fields differ from
// their declaration order.
TEST(AlarmKind, ValueTreeSortsKeys) {
    // Worked: exclude_prev_fences sorts before fence because 'e' < 'f', so FenceEnter comes out
    // with its fields swapped. Arrays such as [2,1] keep their element order, since only object
    // keys are sorted.
    const std::vector<Case> cases = {
        {R"({"Individual":{"FenceEnter":{"fence":3,"exclude_prev_fences":null}}})",
         R"({"Individual":{"FenceEnter":{"exclude_prev_fences":null,"fence":3}}})"},
        {R"({"Individual":{"FenceEnter":{"fence":3,"exclude_prev_fences":[2,1]}}})",
         R"({"Individual":{"FenceEnter":{"exclude_prev_fences":[2,1],"fence":3}}})"},
        {R"({"Individual":{"Sos":{}}})", R"({"Individual":{"Sos":{}}})"},
        {R"({"Individual":{"FenceLeave":{"fences":[1],"levels":[[600,null],null,null,null]}}})",
         R"({"Individual":{"FenceLeave":{"fences":[1],"levels":[[600,null],null,null,null]}}})"},
        {R"({"Custom":{"expr":"x","index":0}})", R"({"Custom":{"expr":"x","index":0}})"},
        {R"({"Collective":{"check_interval_ms":500,"data":{"FenceOutside":{"fence":3,"levels":[null,null,null,null]}}}})",
         R"({"Collective":{"check_interval_ms":500,"data":{"FenceOutside":{"fence":3,"levels":[null,null,null,null]}}}})"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<AlarmData>(c.input);
        ASSERT_TRUE(r) << r.error().text();
        // Writes the value tree, not the struct. Writing the struct directly keeps declaration
        // order, as ReadAndWrittenBack shows.
        EXPECT_EQ(json::to_json(json::to_value(*r)), c.want);
    }
}

}  // namespace
