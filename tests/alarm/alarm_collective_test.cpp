// Collective conditions and level bounds: their JSON forms, reading errors, value trees and the
// debug text of the collective task's log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm/collective.hpp"
#include "json/json.hpp"

namespace {

namespace json = tarnwick::json;
using tarnwick::CollectiveAlarm;

// Shared by the reading tests and DebugText: a JSON input and the one text it must produce.
struct Case {
    std::string input;
    std::string want;  // the text written back, or the error message
};

// Turns success and failure into one string, the rewritten JSON or the error's message alone, so a
// single comparison checks either outcome.
std::string outcome(std::string_view text) {
    auto r = json::from_json<CollectiveAlarm>(text);
    return r ? json::to_json(*r) : r.error().message;
}

// All four levels absent, spliced into inputs whose levels do not matter.
const std::string no_levels = "[null,null,null,null]";

// A condition is an object with one key naming the variant. The reader takes the fields as an
// object in any order, or as an array in field order such as [3,[null,null,null,null]] for fence
// 3. It ignores keys it does not know, such as max_distance on FenceInside. The writer always
// produces the object in field order. Duplicate fences such as 4, 4, 1 are kept as given. A lower
// bound above its upper bound, the u64 maximum over 0, is read without complaint.
TEST(AlarmCollective, ReadAndWrittenBack) {
    const std::vector<Case> cases = {
        // The writer's own forms come back unchanged.
        {R"({"FenceInside":{"fence":3,"levels":[[1,5],[6,null],null,null]}})",
         R"({"FenceInside":{"fence":3,"levels":[[1,5],[6,null],null,null]}})"},
        {R"({"FenceOutside":{"fence":0,"levels":[null,null,[null,2],null]}})",
         R"({"FenceOutside":{"fence":0,"levels":[null,null,[null,2],null]}})"},
        {R"({"FenceCongestion":{"fences":[1,2],"levels":[[3,9],[10,null],null,null],"max_distance":5.0}})",
         R"({"FenceCongestion":{"fences":[1,2],"levels":[[3,9],[10,null],null,null],"max_distance":5.0}})"},
        {R"({"AreaCongestion":{"areas":[7],"levels":[[20,null],null,null,null],"max_distance":2.5}})",
         R"({"AreaCongestion":{"areas":[7],"levels":[[20,null],null,null,null],"max_distance":2.5}})"},
        // Members in another order, the array form, keys of no field: written in field order.
        {R"({"FenceInside":{"levels":)" + no_levels + R"(,"fence":3}})",
         R"({"FenceInside":{"fence":3,"levels":[null,null,null,null]}})"},
        {R"({"FenceInside":[3,[null,null,null,null]]})",
         R"({"FenceInside":{"fence":3,"levels":[null,null,null,null]}})"},
        {R"({"FenceInside":{"fence":3,"levels":)" + no_levels + R"(,"max_distance":9}})",
         R"({"FenceInside":{"fence":3,"levels":[null,null,null,null]}})"},
        {R"({"AreaCongestion":[[],)" + no_levels + ",0]}",
         R"({"AreaCongestion":{"areas":[],"levels":[null,null,null,null],"max_distance":0.0}})"},
        // Whole numbers are floats for max_distance; bounds span the whole unsigned range.
        {R"({"FenceCongestion":{"fences":[],"levels":[[18446744073709551615,0],[null,null],null,null],"max_distance":5}})",
         R"({"FenceCongestion":{"fences":[],"levels":[[18446744073709551615,0],[null,null],null,null],"max_distance":5.0}})"},
        {R"({"FenceCongestion":{"fences":[4,4,1],"levels":)" + no_levels + R"(,"max_distance":1e-7}})",
         R"({"FenceCongestion":{"fences":[4,4,1],"levels":[null,null,null,null],"max_distance":1e-7}})"},
    };
    // The input is printed with a failure so the case can be found.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.input;
}

// Variant names must match exactly, case included. The enum object must have exactly one member,
// and zero and two both fail with the same length message. The array form must have exactly the
// field count, neither fewer nor more. With an object, the first missing field in field order is
// named, and an unknown key such as fences on FenceInside does not stand in for fence.
TEST(AlarmCollective, ReadingErrors) {
    // The variants in declaration order, as the unknown-variant messages list them.
    const std::string names = "one of `FenceInside`, `FenceOutside`, `FenceCongestion`, `AreaCongestion`";
    // 65536 is one above the u16 maximum 65535, and 1e999 exceeds the f64 range.
    // 18446744073709551616 is one above the u64 maximum, so it is read as a floating-point number
    // and the message shows that double's shortest decimal form. levels takes exactly four
    // entries, each null or a pair, and each bound null or a u64.
    const std::vector<Case> cases = {
        {R"("AreaCongestion")", "invalid type: unit variant, expected struct variant"},
        {R"("Crowd")", "unknown variant `Crowd`, expected " + names},
        {R"({"fenceInside":{}})", "unknown variant `fenceInside`, expected " + names},
        {R"({7:{}})", "invalid type: integer `7`, expected variant identifier"},
        {"{}", "invalid length 0, expected enum CollectiveAlarm with 1 member"},
        {"null", "invalid type: unit value, expected enum CollectiveAlarm"},
        {"[]", "invalid type: sequence, expected enum CollectiveAlarm"},
        {R"({"FenceInside":{"fence":3,"levels":[null,null,null,null]},"FenceOutside":{}})",
         "invalid length 2, expected enum CollectiveAlarm with 1 member"},
        {R"({"FenceInside":{"fence":3,"levels":[null,null,null,null]})", "EOF while parsing an object"},
        {R"({"FenceInside" {}})", "expected `:`"},
        {R"({"FenceInside":null})", "invalid type: unit value, expected struct variant CollectiveAlarm::FenceInside"},
        {R"({"FenceOutside":"x"})",
         "invalid type: string \"x\", expected struct variant CollectiveAlarm::FenceOutside"},
        {R"({"FenceInside":[3]})",
         "invalid length 1, expected struct variant CollectiveAlarm::FenceInside with 2 elements"},
        {R"({"FenceOutside":[]})",
         "invalid length 0, expected struct variant CollectiveAlarm::FenceOutside with 2 elements"},
        {R"({"FenceCongestion":[[1],[null,null,null,null]]})",
         "invalid length 2, expected struct variant CollectiveAlarm::FenceCongestion with 3 elements"},
        {R"({"AreaCongestion":[[1]]})",
         "invalid length 1, expected struct variant CollectiveAlarm::AreaCongestion with 3 elements"},
        {R"({"FenceCongestion":[[1],[null,null,null,null],5,0]})",
         "invalid length 4, expected struct variant CollectiveAlarm::FenceCongestion with 3 elements"},
        {R"({"FenceCongestion":[[1],[null,null,null,null],5,]})", "trailing comma"},
        // The first missing field in field order is named.
        {R"({"FenceInside":{}})", "missing field `fence`"},
        {R"({"FenceInside":{"fence":1}})", "missing field `levels`"},
        {R"({"FenceInside":{"fences":[1,2]}})", "missing field `fence`"},
        {R"({"FenceCongestion":{"max_distance":1}})", "missing field `fences`"},
        {R"({"AreaCongestion":{"areas":[],"levels":[null,null,null,null]}})", "missing field `max_distance`"},
        {R"({"FenceCongestion":{"fences":[1],"fences":[1]}})", "duplicate field `fences`"},
        // Field values.
        {R"({"FenceInside":{"fence":65536,"levels":[null,null,null,null]}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"AreaCongestion":{"areas":null}})", "invalid type: unit value, expected a sequence"},
        {R"({"AreaCongestion":{"areas":[1,-2]}})", "invalid value: integer `-2`, expected u16"},
        {R"({"FenceCongestion":{"fences":[],"levels":[null,null,null,null],"max_distance":null}})",
         "invalid type: unit value, expected f64"},
        {R"({"FenceCongestion":{"fences":[],"levels":[null,null,null,null],"max_distance":"5"}})",
         "invalid type: string \"5\", expected f64"},
        {R"({"FenceCongestion":{"fences":[],"levels":[null,null,null,null],"max_distance":1e999}})",
         "number out of range"},
        // Level bounds: exactly four entries of exactly two bounds.
        {R"({"FenceInside":{"fence":1,"levels":[null,null,null]}})", "invalid length 3, expected a tuple of size 4"},
        {R"({"FenceInside":{"fence":1,"levels":[null,null,null,null,null]}})",
         "invalid length 5, expected a tuple of size 4"},
        {R"({"FenceInside":{"fence":1,"levels":[null,null,null,null,]}})", "trailing comma"},
        {R"({"FenceInside":{"fence":1,"levels":null}})", "invalid type: unit value, expected a tuple of size 4"},
        {R"({"FenceInside":{"fence":1,"levels":{}}})", "invalid type: map, expected a tuple of size 4"},
        {R"({"FenceInside":{"fence":1,"levels":[[],null,null,null]}})", "invalid length 0, expected a tuple of size 2"},
        {R"({"FenceInside":{"fence":1,"levels":[[5],null,null,null]}})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"FenceInside":{"fence":1,"levels":[[1,2,3],null,null,null]}})",
         "invalid length 3, expected a tuple of size 2"},
        {R"({"FenceInside":{"fence":1,"levels":[{"min":1},null,null,null]}})",
         "invalid type: map, expected a tuple of size 2"},
        {R"({"FenceInside":{"fence":1,"levels":[7,null,null,null]}})",
         "invalid type: integer `7`, expected a tuple of size 2"},
        {R"({"FenceInside":{"fence":1,"levels":[[-1,null],null,null,null]}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"FenceInside":{"fence":1,"levels":[[1.5,null],null,null,null]}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"FenceInside":{"fence":1,"levels":[[null,18446744073709551616],null,null,null]}})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.input;
}

// The collective task logs its condition in this form.
TEST(AlarmCollective, DebugText) {
    // The debug form writes absent values as None and present ones as Some(...), and levels as a
    // four-tuple of such pairs. max_distance gets a decimal point even when read as 5, and 65535
    // is accepted as the largest fence.
    const std::vector<Case> cases = {
        {R"({"FenceInside":{"fence":3,"levels":[[1,5],[6,null],null,null]}})",
         "FenceInside { fence: 3, levels: (Some((Some(1), Some(5))), Some((Some(6), None)), None, None) }"},
        {R"({"AreaCongestion":{"areas":[7,8],"levels":[[20,null],null,null,null],"max_distance":2.5}})",
         "AreaCongestion { areas: [7, 8], levels: (Some((Some(20), None)), None, None, None), max_distance: 2.5 }"},
        {R"({"FenceOutside":{"fence":65535,"levels":[null,[null,null],null,[null,4]]}})",
         "FenceOutside { fence: 65535, levels: (None, Some((None, None)), None, Some((None, Some(4)))) }"},
        {R"({"FenceCongestion":{"fences":[],"levels":[null,null,null,null],"max_distance":5}})",
         "FenceCongestion { fences: [], levels: (None, None, None, None), max_distance: 5.0 }"},
    };
    for (const auto& c : cases) {
        // Each input here must parse; text() gives the full error if one does not.
        auto r = json::from_json<CollectiveAlarm>(c.input);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(tarnwick::debug_text(*r), c.want);
    }
}

// Every object of these conditions already has its keys in ascending order, so the value tree
// writes the same text as the writer.
TEST(AlarmCollective, ValueTreeEqualsWriterText) {
    // The four inputs are the writer's own forms from ReadAndWrittenBack, so they already read
    // back unchanged. Each literal is copied into a std::string for the loop.
    for (const std::string text : {
             R"({"FenceInside":{"fence":3,"levels":[[1,5],[6,null],null,null]}})",
             R"({"FenceOutside":{"fence":0,"levels":[null,null,[null,2],null]}})",
             R"({"FenceCongestion":{"fences":[1,2],"levels":[[3,9],[10,null],null,null],"max_distance":5.0}})",
             R"({"AreaCongestion":{"areas":[7],"levels":[[20,null],null,null,null],"max_distance":2.5}})",
         }) {
        auto r = json::from_json<CollectiveAlarm>(text);
        ASSERT_TRUE(r) << r.error().text();
        // to_value builds a generic value tree from the parsed condition and to_json writes that
        // tree. The floats 5.0 and 2.5 must survive the tree as floats for the texts to match.
        EXPECT_EQ(json::to_json(json::to_value(*r)), text);
    }
}

}  // namespace
