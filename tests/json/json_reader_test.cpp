// Reading: syntax errors with their positions, object and array forms of records, enumerations,
// number ranges, floats, strings, paths, nesting depth and the reading modes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "json/json.hpp"
#include "json_sample.hpp"

namespace {

namespace json = tarnwick::json;
using sample::Rule;

struct Case {
    std::string input;
    std::string want;  // "ok" or the full error text
};

// Reads text as T through the given codec and folds the result into one string: "ok" on success,
// otherwise the error's text(). In the tables below that text is the message followed by " at line
// L column C", with "path: " in front when track_path is set. Success and failure can then be
// checked with a single EXPECT_EQ.
template <class T, class Codec = json::Auto>
std::string outcome(std::string_view text, json::ReadOptions options = {}) {
    auto r = json::from_json<T, Codec>(text, options);
    return r ? "ok" : r.error().text();
}

// Every case uses the same options. The input is streamed into a failure so the failing row can be
// found in a long table.
template <class T>
void expect_all(const std::vector<Case>& cases, json::ReadOptions options = {}) {
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.input, options), c.want) << "input: " << c.input;
}

// A valid value for the data field of Rule: the Individual variant holding a Sos condition with an
// empty body.
const std::string sos_data = R"({"Individual":{"Sos":{}}})";
// The fields every Rule needs, with the closing brace left off so a test can append optional
// members or just "}". It is 71 characters long, so rule_head + "}" ends at column 72.
// rule_head.substr(1) drops the opening brace so the same members can follow other members.
const std::string rule_head = R"({"id":"a","level":1,"time_window_ms":5,"data":)" + sos_data;

TEST(JsonReader, SyntaxErrorsCarryTextCategoryAndPosition) {
    // One row of the table, holding the expected message, category and position separately instead
    // of one combined text.
    struct SyntaxCase {
        std::string input;
        std::string message;
        json::Category category;
        std::size_t line, column;
    };
    using json::Category;
    // The rows cover EOF inside each construct, bad separators, partial literals, number forms,
    // escapes and surrogates, control characters, trailing commas and trailing text. The last row
    // is one bracket past the nesting limit, 128 levels deep, so it fails at column 128.
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value", Category::eof, 1, 0},
        {"  \n  ", "EOF while parsing a value", Category::eof, 2, 2},
        {"[1,2", "EOF while parsing a list", Category::eof, 1, 4},
        {"[1,", "EOF while parsing a value", Category::eof, 1, 3},
        {R"({"a":1)", "EOF while parsing an object", Category::eof, 1, 6},
        {R"("abc)", "EOF while parsing a string", Category::eof, 1, 4},
        {R"({"a" 1})", "expected `:`", Category::syntax, 1, 6},
        {"[1 2]", "expected `,` or `]`", Category::syntax, 1, 4},
        {R"({"a":1 "b":2})", "expected `,` or `}`", Category::syntax, 1, 8},
        {"nul", "EOF while parsing a value", Category::eof, 1, 3},
        {"nulx", "expected ident", Category::syntax, 1, 4},
        {"[trux]", "expected ident", Category::syntax, 1, 5},
        {"@", "expected value", Category::syntax, 1, 1},
        {"[1,@]", "expected value", Category::syntax, 1, 4},
        {R"("\x")", "invalid escape", Category::syntax, 1, 3},
        {"01", "invalid number", Category::syntax, 1, 2},
        {"-", "EOF while parsing a value", Category::eof, 1, 1},
        {"-a", "invalid number", Category::syntax, 1, 2},
        {"1.", "EOF while parsing a value", Category::eof, 1, 2},
        {"1.e5", "invalid number", Category::syntax, 1, 3},
        {"1e+x", "invalid number", Category::syntax, 1, 4},
        {"1e400", "number out of range", Category::syntax, 1, 5},
        {R"("\uDC00")", "invalid unicode code point", Category::syntax, 1, 7},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", Category::syntax, 1, 3},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", Category::syntax, 2, 0},
        {"{1:2}", "key must be a string", Category::syntax, 1, 2},
        {R"("\uD800")", "lone leading surrogate in hex escape", Category::syntax, 1, 8},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape", Category::syntax, 1, 13},
        {R"("\u12")", "unexpected end of hex escape", Category::syntax, 1, 6},
        {R"("\u12)", "EOF while parsing a string", Category::eof, 1, 5},
        {R"("\u1)", "EOF while parsing a string", Category::eof, 1, 4},
        {"[1,]", "trailing comma", Category::syntax, 1, 4},
        {R"({"a":1,})", "trailing comma", Category::syntax, 1, 8},
        {"1 2", "trailing characters", Category::syntax, 1, 3},
        {"[\n1,\n2 3]", "expected `,` or `]`", Category::syntax, 3, 3},
        {"\"\xff\"", "invalid unicode code point", Category::syntax, 1, 3},
        {std::string(128, '['), "recursion limit exceeded", Category::syntax, 1, 128},
    };
    // Each input is read as a generic json::Value, so only syntax can fail here.
    for (const auto& c : cases) {
        auto r = json::from_json<json::Value>(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        const auto& e = r.error();
        EXPECT_EQ(e.message, c.message) << c.input;
        EXPECT_EQ(e.category, c.category) << c.input;
        EXPECT_EQ(e.line, c.line) << c.input;
        EXPECT_EQ(e.column, c.column) << c.input;
        // Without track_path the path stays empty even on error.
        EXPECT_EQ(e.path, "") << c.input;
    }
}

// Keys are matched case-sensitively against the declared names. A missing field is reported at the
// closing brace. For example, "{}" fails at column 2, and the rule_head object with ID in place of
// id fails at column 72, the same length as a valid rule.
TEST(JsonReader, ObjectFormMatchesDeclaredKeysExactly) {
    // Undeclared keys are still parsed fully: a syntax error inside their value fails the whole
    // read at the exact column. A value of the wrong type (string, null, integer) is named in the
    // error with its kind.
    expect_all<Rule>({
        {rule_head + "}", "ok"},
        // ID is not id: skipped, and id is then missing.
        {R"({"ID":"a","level":1,"time_window_ms":5,"data":)" + sos_data + "}",
         "missing field `id` at line 1 column 72"},
        // Only the first missing field in declaration order is named.
        {R"({"data":)" + sos_data + "}", "missing field `id` at line 1 column 34"},
        {R"({"id":"a","data":)" + sos_data + "}", "missing field `level` at line 1 column 43"},
        {"{}", "missing field `id` at line 1 column 2"},
        // Undeclared keys are skipped whatever they hold, even twice, but must be well formed.
        {R"({"zz":[1,{"q":[]}],"zz":null,)" + rule_head.substr(1) + "}", "ok"},
        {R"({"zz":[1,{"q":tru}],)" + rule_head.substr(1) + "}", "expected ident at line 1 column 18"},
        {R"({"zz":"\q",)" + rule_head.substr(1) + "}", "invalid escape at line 1 column 9"},
        // A declared key twice fails at the second key, also when the first value was null.
        {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
        {R"({"cron":null,"cron":null})", "duplicate field `cron` at line 1 column 19"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        {R"("a")", "invalid type: string \"a\", expected struct Rule at line 1 column 3"},
        {"null", "invalid type: unit value, expected struct Rule at line 1 column 4"},
        {"  7", "invalid type: integer `7`, expected struct Rule at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
    });
}

// Absent keys and explicit nulls both leave the optional fields empty. Empty but present values
// ("", [], {}) are kept as present. The "extra" member is an optional json::Value, so a null there
// means absent rather than a stored null value.
TEST(JsonReader, MissingAndNullOptionalFieldsAreAbsent) {
    auto missing = json::from_json<Rule>(rule_head + "}");
    auto nulls =
        json::from_json<Rule>(rule_head + R"(,"cron":null,"extra":null,"groups":null,"sound":null,"tts":null})");
    auto empty = json::from_json<Rule>(rule_head + R"(,"cron":"","groups":[],"extra":{}})");
    // All three reads must succeed before their fields are dereferenced.
    ASSERT_TRUE(missing.ok() && nulls.ok() && empty.ok());
    // The missing and nulls results must look the same field for field.
    for (const Rule* r : {&*missing, &*nulls}) {
        EXPECT_FALSE(r->cron || r->extra || r->groups || r->sound || r->tts);
    }
    EXPECT_EQ(empty->cron, std::optional<std::string>(""));
    EXPECT_EQ(empty->groups, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    // An empty object is stored as a Value built from no members, not as an absent field.
    EXPECT_EQ(empty->extra, std::optional<json::Value>(json::Value::from_object({})));
}

// A Rule can also be read as a JSON array of exactly 9 elements in declaration order. The reader
// counts every element before reporting a wrong length at the closing bracket. For example, nine
// plus ",null]" reports length 10 at column 65, its last character.
TEST(JsonReader, ArrayFormTakesAllFieldsInOrder) {
    // Nine elements with the closing bracket left off, 59 characters long, so "EOF while parsing a
    // list" is reported at column 59.
    const std::string nine = R"(["a",1,5,null,{"Individual":{"Sos":{}}},null,null,null,null)";
    expect_all<Rule>({
        {nine + "]", "ok"},
        {R"(["a",1,5,null,{"Individual":{"Sos":{}}},null,null,null])",
         "invalid length 8, expected struct Rule with 9 elements at line 1 column 55"},
        {"[]", "invalid length 0, expected struct Rule with 9 elements at line 1 column 2"},
        {nine + ",null]", "invalid length 10, expected struct Rule with 9 elements at line 1 column 65"},
        {nine + ",]", "trailing comma at line 1 column 61"},
        {nine, "EOF while parsing a list at line 1 column 59"},
        {nine + " x", "trailing characters at line 1 column 61"},
        {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a",,])", "expected value at line 1 column 6"},
    });
    // Defaulted fields may be left off the end; the one before them may not.
    expect_all<sample::Reading>({
        {R"(["p",1,2,[null,null,null,null],[1],[2]])", "ok"},
        {R"(["p",1,2,[null,null,null,null],[1]])", "ok"},
        {R"(["p",1,2,[null,null,null,null]])", "ok"},
        {R"(["p",1,2])", "invalid length 3, expected struct Reading with 6 elements at line 1 column 9"},
        {R"(["p",1,2,[null,null,null,null],[1],[2],[3]])",
         "invalid length 7, expected struct Reading with 6 elements at line 1 column 43"},
    });
}

// An enumeration is read as an object with exactly one key naming the variant. Its body is in the
// variant's object or array form. Variant names are case-sensitive, and a bare string naming a
// variant is refused because these variants carry data. Unknown members inside the Sos body, such
// as "note", are ignored. A multi-member object is read to its end before the count is reported,
// so three members fail at column 34.
TEST(JsonReader, EnumerationsAreExternallyTagged) {
    // The list of expected variants in the unknown-variant message follows the declaration order:
    // Sos, Battery, FenceEnter. A key that is not a string is reported as the wrong type for a
    // variant identifier.
    expect_all<sample::Condition>({
        {R"({"Sos":{}})", "ok"},
        {R"({"Sos":[]})", "ok"},
        {R"({"Sos":{"note":1}})", "ok"},
        {R"( { "Battery" : { "battery" : 5 } } )", "ok"},
        {R"({"FenceEnter":[3,null]})", "ok"},
        {R"({"Sos":null})", "invalid type: unit value, expected struct variant Condition::Sos at line 1 column 11"},
        {R"({"Sos":[1]})",
         "invalid length 1, expected struct variant Condition::Sos with 0 elements at line 1 column 10"},
        {R"({"Sos":5})", "invalid type: integer `5`, expected struct variant Condition::Sos at line 1 column 8"},
        {R"({"Battery":[]})",
         "invalid length 0, expected struct variant Condition::Battery with 1 element at line 1 column 13"},
        {R"({"FenceEnter":[3]})",
         "invalid length 1, expected struct variant Condition::FenceEnter with 2 elements at line 1 column 17"},
        {R"({"Battery":{}})", "missing field `battery` at line 1 column 13"},
        {R"("Sos")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
        {R"("Sosx")", "unknown variant `Sosx`, expected one of `Sos`, `Battery`, `FenceEnter` at line 1 column 6"},
        {R"({"Sos":{},"Battery":{}})", "invalid length 2, expected enum Condition with 1 member at line 1 column 23"},
        {R"({"Sos":{},"Battery":{},"x":[1,{}]})",
         "invalid length 3, expected enum Condition with 1 member at line 1 column 34"},
        {R"({"Sos":{},"x":tru})", "expected ident at line 1 column 18"},
        {R"({"Sos":{},})", "trailing comma at line 1 column 11"},
        {R"({"Sos":{} x})", "expected value at line 1 column 10"},
        {R"({"Sos":{})", "EOF while parsing an object at line 1 column 9"},
        {R"({"Sos" {}})", "expected `:` at line 1 column 8"},
        {"{}", "invalid length 0, expected enum Condition with 1 member at line 1 column 1"},
        {"{", "EOF while parsing a value at line 1 column 1"},
        {"null", "invalid type: unit value, expected enum Condition at line 1 column 4"},
        {"[]", "invalid type: sequence, expected enum Condition at line 1 column 0"},
        {"true", "invalid type: boolean `true`, expected enum Condition at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected enum Condition at line 1 column 1"},
        {"@", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"sos":{}})", "unknown variant `sos`, expected one of `Sos`, `Battery`, `FenceEnter` at line 1 column 6"},
        {R"({5:{}})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"({[]:{}})", "invalid type: sequence, expected variant identifier at line 1 column 1"},
    });
    // Individual holds a Condition as a newtype variant. Collective is a struct variant with an
    // object form and a two-element array form. Custom holds a struct Custom, so null for it is
    // refused as the wrong type for that struct.
    expect_all<sample::Kind>({
        {R"({"Individual":{"Battery":{"battery":5}}})", "ok"},
        {R"({"Collective":{"check_interval_ms":500,"data":{"Sos":{}}}})", "ok"},
        {R"({"Collective":[500,{"Sos":{}}]})", "ok"},
        {R"({"Custom":{"index":0,"expr":"x > 1"}})", "ok"},
        {R"("Individual")", "invalid type: unit variant, expected newtype variant at line 1 column 12"},
        {R"("Custom")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"("Collective")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
        {R"({"Custom":null})", "invalid type: unit value, expected struct Custom at line 1 column 14"},
        {R"({"Individual":"Sos"})", "invalid type: unit variant, expected struct variant at line 1 column 19"},
        {R"({"Collective":[500]})",
         "invalid length 1, expected struct variant Kind::Collective with 2 elements at line 1 column 19"},
        {R"({"custom":{}})",
         "unknown variant `custom`, expected one of `Individual`, `Collective`, `Custom` at line 1 column 9"},
    });
    // The wording of the expected list depends on the number of variants: two are joined with
    // "or", one is named alone, and three or more use "one of".
    EXPECT_EQ(outcome<sample::Pair>(R"({"X":{}})"),
              "unknown variant `X`, expected `Sos` or `Battery` at line 1 column 4");
    EXPECT_EQ(outcome<sample::Single>(R"({"X":{}})"), "unknown variant `X`, expected `Sos` at line 1 column 4");

    // In object form the members may come in any order: data precedes check_interval_ms here.
    // FenceEnter's second field may be left out of the object form, although its array form needs
    // both elements.
    auto kind =
        json::from_json<sample::Kind>(R"({"Collective":{"data":{"FenceEnter":{"fence":3}},"check_interval_ms":7}})");
    ASSERT_TRUE(kind.ok());
    // A Collective value is held as the sample::Periodic alternative, and its data holds a
    // sample::FenceEnter alternative.
    const auto& periodic = std::get<sample::Periodic>(*kind);
    EXPECT_EQ(periodic.check_interval_ms, 7u);
    EXPECT_EQ(std::get<sample::FenceEnter>(periodic.data).fence, 3);
}

// An integer must fit its target type exactly. A number written with a fraction or an exponent
// counts as a floating point value even when it is whole: "1e3" is refused as `1000.0`. The found
// value is quoted in plain decimal with ".0" added to whole floats. "-0" reads as 0 for an
// unsigned type.
TEST(JsonReader, IntegersKeepTheirKindsRange) {
    struct IntCase {
        std::string input;
        // The reader is held as a std::function so rows for different integer types can share one
        // table.
        std::function<std::string(std::string_view)> read;
        std::string want;
    };
    auto u8 = [](std::string_view t) { return outcome<std::uint8_t>(t); };
    auto u16 = [](std::string_view t) { return outcome<std::uint16_t>(t); };
    auto u32 = [](std::string_view t) { return outcome<std::uint32_t>(t); };
    auto u64 = [](std::string_view t) { return outcome<std::uint64_t>(t); };
    // The Usize codec reads into the same 64-bit storage but names the type usize in messages.
    auto usize = [](std::string_view t) { return outcome<std::uint64_t, json::Usize>(t); };
    auto i64 = [](std::string_view t) { return outcome<std::int64_t>(t); };
    // Past the 64-bit limits a literal is held as a float, so it is refused as the wrong type. In
    // range of another kind, it is refused as the wrong value. 9223372036854775808 still fits an
    // unsigned 64-bit value, so i64 refuses it as a value. -9223372036854775809 fits neither kind,
    // so it becomes a float. 1e400 cannot even be held as a double, so it is a syntax error
    // whatever the target.
    const std::vector<IntCase> cases = {
        {"255", u8, "ok"},
        {"0", u8, "ok"},
        {"-0", u8, "ok"},
        {"256", u8, "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", u8, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"1.0", u8, "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
        {"1e3", u8, "invalid type: floating point `1000.0`, expected u8 at line 1 column 3"},
        {"1.5e-7", u8, "invalid type: floating point `0.00000015`, expected u8 at line 1 column 6"},
        {R"("5")", u8, "invalid type: string \"5\", expected u8 at line 1 column 3"},
        {"null", u8, "invalid type: unit value, expected u8 at line 1 column 4"},
        {"true", u8, "invalid type: boolean `true`, expected u8 at line 1 column 4"},
        {" [1]", u8, "invalid type: sequence, expected u8 at line 1 column 1"},
        {"{}", u8, "invalid type: map, expected u8 at line 1 column 0"},
        {"65535", u16, "ok"},
        {"65536", u16, "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"4294967295", u32, "ok"},
        {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"18446744073709551615", u64, "ok"},
        {"-5", u64, "invalid value: integer `-5`, expected u64 at line 1 column 2"},
        // Beyond 64 bits a whole number is held as a float.
        {"18446744073709551616", u64,
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {"18446744073709551615", usize, "ok"},
        {"-1", usize, "invalid value: integer `-1`, expected usize at line 1 column 2"},
        {"0.5", usize, "invalid type: floating point `0.5`, expected usize at line 1 column 3"},
        {"9223372036854775807", i64, "ok"},
        {"-9223372036854775808", i64, "ok"},
        {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"-9223372036854775809", i64,
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
        {"1e400", i64, "number out of range at line 1 column 5"},
    };
    // The row's own reader supplies both the type and the codec.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;
    // Checks that the extreme limits decode to the exact limit values, not just that they are
    // accepted.
    EXPECT_EQ(*json::from_json<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*json::from_json<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
}

// Each literal must give the nearest double, with ties going to the even neighbour. Subnormals are
// kept. Values too small for any subnormal become a zero with the input's sign.
TEST(JsonReader, FloatsAreCorrectlyRoundedWithDefinedExtremes) {
    struct F64Case {
        std::string input;
        double want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& c : std::vector<F64Case>{
             {"5", 5.0},
             {"-0.0", -0.0},
             {"0.1", 0.1},
             {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
             {"2.2250738585072011e-308", 2.2250738585072011e-308},
             {"1e-310", 1e-310},
             {"1e-400", 0.0},
             {"-1e-400", -0.0},
             {"1.7976931348623157e308", 1.7976931348623157e308},
             {"123456789012345678901234567890", 1.2345678901234568e29},
         }) {
        // The table rows pair each literal with the double it must produce.
        auto r = json::from_json<double>(c.input);
        ASSERT_TRUE(r.ok()) << c.input;
        EXPECT_EQ(*r, c.want) << c.input;
        // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(*r), std::signbit(c.want)) << c.input;
    }
    // float rows are rounded straight from the decimal text, so 16777217 rounds to 16777216, the
    // nearest float, as the table shows.
    struct F32Case {
        std::string input;
        float want;
    };
    for (const auto& c : std::vector<F32Case>{
             {"0.1", 0.1f},
             {"36.6", 36.6f},
             {"16777217", 16777216.0f},
             {"3.4028235677e38", 3.4028235e38f},  // just below the halfway point to 2^128
             {"-3.4028235e38", -3.4028235e38f},
             {"1e-50", 0.0f},
             {"3.4028235e38", 3.4028235e38f},
         }) {
        // Each float row must read without error before its value is compared.
        auto r = json::from_json<float>(c.input);
        ASSERT_TRUE(r.ok()) << c.input;
        EXPECT_EQ(*r, c.want) << c.input;
    }
    (void)inf;
    // A double outside its range is a syntax error ("number out of range"), while a float outside
    // its range is a data error naming the value.
    expect_all<double>({
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"null", "invalid type: unit value, expected f64 at line 1 column 4"},
        {R"("1.5")", "invalid type: string \"1.5\", expected f64 at line 1 column 5"},
    });
    // Beyond the 32-bit range a value is refused like an integer beyond its field's range; read as
    // infinity it would be written back as null, which the same field then refuses.
    expect_all<float>({
        {"1e39",
         "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at line 1 column 4"},
        {"-1e39",
         "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32 at line 1 column 5"},
        {"3.4028236e38",
         "invalid value: floating point `340282360000000000000000000000000000000.0`, expected f32 at line 1 column 12"},
        {"1e400", "number out of range at line 1 column 5"},
        {"null", "invalid type: unit value, expected f32 at line 1 column 4"},
    });
    // A skipped number is checked for its form only.
    EXPECT_EQ(outcome<Rule>(R"({"zz":1e400,)" + rule_head.substr(1) + "}"), "ok");
}

// A null given to a floating field reads as NaN, both for plain fields and for elements of the
// float list. The two trailing list fields accept null as the whole value, and change_ts left out
// reads as empty. levels is a fixed tuple of four optional Bounds. Each Bounds is a two-element
// tuple whose members may be null.
TEST(JsonReader, NullReadersAndDefaultedLists) {
    auto r = json::from_json<sample::Reading>(
        R"({"type":"p","latitude":null,"height":null,"levels":[[1,5],null,[null,2],[null,null]],"custom_data":[1.5,null]})");
    // The error text is printed so a failure of the fixture shows its cause.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->kind, "p");
    // NaN never compares equal to itself, so isnan is used for each null.
    EXPECT_TRUE(std::isnan(r->latitude));
    EXPECT_TRUE(std::isnan(r->height));
    ASSERT_EQ(r->custom_data.size(), 2u);
    EXPECT_EQ(r->custom_data[0], 1.5f);
    EXPECT_TRUE(std::isnan(r->custom_data[1]));
    EXPECT_TRUE(r->change_ts.empty());
    // The first and third levels show a full pair and a pair with a null first member; the second
    // level is null as a whole.
    EXPECT_EQ(r->levels[0], std::optional<sample::Bounds>(sample::Bounds{1, 5}));
    EXPECT_EQ(r->levels[1], std::nullopt);
    EXPECT_EQ(r->levels[2], std::optional<sample::Bounds>(sample::Bounds{std::nullopt, 2}));

    // The required members with a four-element levels tuple, left open so trailing list members
    // can be appended.
    const std::string head = R"({"type":"p","latitude":1,"height":2,"levels":[null,null,null,null])";
    // The object key "type" fills the kind field, so a "kind" key is skipped and "type" is then
    // missing. Elements of change_ts are i64 values that refuse null. Tuples must have their exact
    // length, and the object form of Bounds is refused.
    expect_all<sample::Reading>({
        {head + R"(,"custom_data":null,"change_ts":null})", "ok"},
        {R"({"kind":"p","latitude":1,"height":2,"levels":[null,null,null,null]})",
         "missing field `type` at line 1 column 67"},
        {R"({"type":"p","height":2,"levels":[null,null,null,null]})", "missing field `latitude` at line 1 column 54"},
        {head + R"(,"change_ts":[1,null]})", "invalid type: unit value, expected i64 at line 1 column 86"},
        {R"({"type":"p","latitude":1,"height":1e39,"levels":[null,null,null,null]})",
         "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at line 1 column 38"},
        {head + R"(,"custom_data":[1.5,-2e40]})",
         "invalid value: floating point `-20000000000000000000000000000000000000000.0`, expected f32 at line 1 column 91"},
        {head + R"(,"custom_data":["x"]})", "invalid type: string \"x\", expected f32 at line 1 column 85"},
        {head + R"(,"custom_data":{}})", "invalid type: map, expected a sequence at line 1 column 81"},
        {R"({"type":"p","latitude":"n","height":2,"levels":[null,null,null,null]})",
         "invalid type: string \"n\", expected f64 at line 1 column 26"},
        {R"({"type":"p","latitude":1,"height":2,"levels":[null,null,null]})",
         "invalid length 3, expected a tuple of size 4 at line 1 column 61"},
        {R"({"type":"p","latitude":1,"height":2,"levels":[null,null,null,null,null]})",
         "invalid length 5, expected a tuple of size 4 at line 1 column 71"},
        {R"({"type":"p","latitude":1,"height":2,"levels":null})",
         "invalid type: unit value, expected a tuple of size 4 at line 1 column 49"},
        {R"({"type":"p","latitude":1,"height":2,"levels":[[5],null,null,null]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 49"},
        {R"({"type":"p","latitude":1,"height":2,"levels":[[],null,null,null]})",
         "invalid length 0, expected a tuple of size 2 at line 1 column 48"},
        {R"({"type":"p","latitude":1,"height":2,"levels":[[1,2,3],null,null,null]})",
         "invalid length 3, expected a tuple of size 2 at line 1 column 53"},
        {R"({"type":"p","latitude":1,"height":2,"levels":[{"min":1},null,null,null]})",
         "invalid type: map, expected a tuple of size 2 at line 1 column 46"},
    });
}

// Every JSON escape decodes to its byte form, a surrogate pair becomes a single 4-byte UTF-8
// sequence, and raw UTF-8 passes through unchanged.
TEST(JsonReader, StringsDecodeEscapesAndRequireUtf8) {
    auto s = json::from_json<std::string>(R"("q\"b\\s\/\b\f\n\r\t\u00e9\u0000\ud83d\ude00é")");
    ASSERT_TRUE(s.ok());
    // The expected value is built in pieces because a NUL inside one literal would end that
    // literal at construction.
    EXPECT_EQ(*s, std::string("q\"b\\s/\b\f\n\r\t\xc3\xa9") + std::string(1, '\0') + "\xf0\x9f\x98\x80\xc3\xa9");

    // Each of these byte strings must be rejected as invalid UTF-8.
    const std::vector<std::string> invalid = {
        "\xc0\xaf",          // overlong
        "\xed\xa0\x80",      // encoded surrogate
        "\xe2\x82",          // truncated
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "\x80",              // stray continuation byte
    };
    // Invalid UTF-8 is reported at the closing quote, whose column is the quoted text's length.
    // The same check runs for keys, one column later after "{", and for skipped values, six
    // columns later after {"zz":.
    for (const auto& bytes : invalid) {
        const std::string text = "\"" + bytes + "\"";
        // The expected column is computed from the text itself, as each case has a different byte
        // length.
        const std::string want = "invalid unicode code point at line 1 column " + std::to_string(text.size());
        EXPECT_EQ(outcome<std::string>(text), want);
        // In keys and in skipped values too.
        EXPECT_EQ(outcome<Rule>("{" + text + ":1}"),
                  "invalid unicode code point at line 1 column " + std::to_string(text.size() + 1));
        EXPECT_EQ(outcome<Rule>("{\"zz\":" + text + "}"),
                  "invalid unicode code point at line 1 column " + std::to_string(text.size() + 6));
    }
    expect_all<std::string>({
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {R"("\ud83d\u")", "unexpected end of hex escape at line 1 column 10"},
        {R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("\ud83d\n")", "lone leading surrogate in hex escape at line 1 column 9"},
    });
    // The found description quotes with debug escapes.
    EXPECT_EQ(outcome<std::uint8_t>(R"("a\"b\n")"),
              "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8");
}

TEST(JsonReader, PathTrackingNamesTheFailingValue) {
    const std::string ok_rule = rule_head + "}";
    // Builds a rule missing level and data, so each case supplies whatever members it needs.
    const auto rule_with = [](const std::string& members) {
        return R"({"id":"a","time_window_ms":5,)" + members + "}";
    };
    // A syntax error inside a member's value still carries that member's path, whether the member
    // is declared (extra) or skipped (zz). A syntax error between list elements carries no path.
    const std::vector<Case> cases = {
        {"[" + rule_with(R"("level":256,"data":{"Individual":{"Sos":{}}})") + "]",
         "[0].level: invalid value: integer `256`, expected u8 at line 1 column 41"},
        {"[" + ok_rule + "," + rule_with(R"("data":{"Individual":{"Battery":{"battery":300}}})") + "]",
         "[1].data.Individual.Battery.battery: invalid value: integer `300`, expected u8 at line 1 column 149"},
        {"[" + ok_rule + "," + rule_with(R"("data":{"Collective":[5,{"Battery":[-1]}]})") + "]",
         "[1].data.Collective[1].Battery[0]: invalid value: integer `-1`, expected u8 at line 1 column 141"},
        {R"([{"level":1}])", "[0]: missing field `id` at line 1 column 12"},
        {R"([{"id":"a","id":"a"}])", "[0]: duplicate field `id` at line 1 column 15"},
        {"[" + rule_with(R"("data":{"Individual":{"Nope":{}}})") + "]",
         "[0].data.Individual: unknown variant `Nope`, expected one of `Sos`, `Battery`, `FenceEnter` at line 1 column 58"},
        {"[" + rule_with(R"("data":{"Individual":{"Sos":{}},"x":1})") + "]",
         "[0].data: invalid length 2, expected enum Kind with 1 member at line 1 column 68"},
        {"[" + rule_with(R"("groups":["a","b",3])") + "]",
         "[0].groups[2]: invalid type: integer `3`, expected a string at line 1 column 49"},
        {"[" + rule_with(R"("extra":{"a":[1,nul]})") + "]", "[0].extra.a[1]: expected ident at line 1 column 50"},
        {"[" + rule_with(R"("zz":{"a":[1,nul]})") + "]", "[0].zz: expected ident at line 1 column 47"},
        {"[" + rule_with(R"("sound":"x")") + "]",
         "[0].sound: invalid type: string \"x\", expected u8 at line 1 column 41"},
        {"[" + ok_rule + " " + ok_rule + "]", "expected `,` or `]` at line 1 column 75"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[" + ok_rule + "] x", "trailing characters at line 1 column 76"},
    };
    // Every case is read with path tracking on.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<std::vector<Rule>>(c.input, {.track_path = true}), c.want) << c.input;
    }
    // The plain reader leaves the path out and keeps it apart from the message.
    auto plain = json::from_json<std::vector<Rule>>(cases[0].input);
    ASSERT_FALSE(plain.ok());
    // text() joins the path, message and position; without tracking only the message and position
    // are left.
    EXPECT_EQ(plain.error().text(), "invalid value: integer `256`, expected u8 at line 1 column 41");
    // With tracking the path, message and category are kept as separate fields of the error.
    auto tracked = json::from_json<std::vector<Rule>>(cases[0].input, {.track_path = true});
    EXPECT_EQ(tracked.error().path, "[0].level");
    EXPECT_EQ(tracked.error().message, "invalid value: integer `256`, expected u8");
    // A value of the wrong type or range is a data error, not a syntax error.
    EXPECT_EQ(tracked.error().category, json::Category::data);
}

// Valid JSON of the wrong shape is a data error, so that an HTTP body answers 422 with the path, and
// texts taken from the input (keys, variant names) are escaped wherever an error quotes them.
TEST(JsonReader, WrongShapesAreDataErrorsAndQuoteInputEscaped) {
    // Each case supplies the value of "data" within a single rule in a list.
    struct ShapeCase {
        std::string data;  // the value of "data" in a rule
        std::string want;  // message, path included
    };
    const std::vector<ShapeCase> cases = {
        {"null", "[0].data: invalid type: unit value, expected enum Kind"},
        {"5", "[0].data: invalid type: integer `5`, expected enum Kind"},
        {"[]", "[0].data: invalid type: sequence, expected enum Kind"},
        {"{}", "[0].data: invalid length 0, expected enum Kind with 1 member"},
        {R"({"Individual":null})", "[0].data.Individual: invalid type: unit value, expected enum Condition"},
        {R"({"Individual":{"Sos":{}},"x":1})", "[0].data: invalid length 2, expected enum Kind with 1 member"},
        {R"({"Individual":{"Sos":[1]}})",
         "[0].data.Individual.Sos: invalid length 1, expected struct variant Condition::Sos with 0 elements"},
        {R"({"Collective":[5,{"Sos":{}},7]})",
         "[0].data.Collective: invalid length 3, expected struct variant Kind::Collective with 2 elements"},
        {R"({"Individual":{"Nope\nERROR forged line":{}}})",
         "[0].data.Individual: unknown variant `Nope\\nERROR forged line`, expected one of `Sos`, `Battery`, `FenceEnter`"},
        {R"({"Individual":{"\u001b[2J\"`":{}}})",
         "[0].data.Individual: unknown variant `\\u{1b}[2J\\\"``, expected one of `Sos`, `Battery`, `FenceEnter`"},
    };
    // Only the part before " at line " is compared, so the expected texts need no columns.
    for (const auto& c : cases) {
        // The case's data is placed inside the same required members, wrapped in a one-element
        // list.
        const std::string text = R"([{"id":"a","level":1,"time_window_ms":5,"data":)" + c.data + "}]";
        auto r = json::from_json<std::vector<Rule>>(text, {.track_path = true});
        ASSERT_FALSE(r.ok()) << c.data;
        // Every case here is well-formed JSON, so each error must be a data error.
        EXPECT_EQ(r.error().category, json::Category::data) << c.data;
        const std::string got = r.error().text();
        // The suffix is found from the end, so " at line " inside the quoted input cannot cut the
        // message short.
        EXPECT_EQ(got.substr(0, got.rfind(" at line ")), c.want) << c.data;
    }
    // A key the record skips is named in the path of an error inside its value, escaped too.
    const auto key_path = [](const std::string& key) {
        auto r = json::from_json<std::vector<Rule>>("[{" + key + R"(:[nul]}])", {.track_path = true});
        return r.ok() ? std::string("ok") : r.error().path;
    };
    EXPECT_EQ(key_path(R"("zz")"), "[0].zz");
    EXPECT_EQ(key_path(R"("a\nERROR forged")"), "[0].a\\nERROR forged");
    EXPECT_EQ(key_path("\"\u00e9\u0085\""), "[0].\u00e9\\u{85}");
    // A generic json::Value puts the first key at the start of the path with no leading dot.
    auto value = json::from_json<json::Value>(R"({"k\r\n":[1,nul]})", {.track_path = true});
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().path, "k\\r\\n[1]");
}

// Every kind of level counts toward the same limit: records, enumerations, lists, generic values
// and skipped members. Up to 127 nested levels are accepted. The 128th opening bracket or brace is
// reported at its own column.
TEST(JsonReader, NestingDepthIsLimitedEverywhere) {
    // Builds depth opening brackets followed by depth closing ones.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_EQ(outcome<json::Value>(nested(127)), "ok");
    EXPECT_EQ(outcome<json::Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
    // 127 levels of {"a": wrapped around a number.
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += R"({"a":)";
    EXPECT_EQ(outcome<json::Value>(objects + "1" + std::string(127, '}')), "ok");
    // 127 levels of 5 characters fill columns 1 to 635, so the 128th brace, at column 636, is
    // refused.
    EXPECT_EQ(outcome<json::Value>(objects + "{}" + std::string(127, '}')),
              "recursion limit exceeded at line 1 column 636");
    // Skipped members count as well: the record is one level, so 126 more fit and 127 do not.
    EXPECT_EQ(outcome<Rule>(R"({"zz":)" + nested(126) + "," + rule_head.substr(1) + "}"), "ok");
    // The 6 characters of {"zz": plus 127 brackets put the refused 128th level at column 133.
    EXPECT_EQ(outcome<Rule>(R"({"zz":)" + nested(127) + "}"), "recursion limit exceeded at line 1 column 133");
    // Levels of records, enumerations, lists and value fields add up the same way.
    const std::string deep_rule =
        R"([{"id":"a","level":1,"time_window_ms":5,"data":{"Collective":[5,{"Sos":{}}]},"extra":)";
    // The list and the rule take two levels, so 125 brackets inside extra fit and the 126th brings
    // the total to 128.
    EXPECT_EQ(outcome<std::vector<Rule>>(deep_rule + nested(125) + "}]"), "ok");
    EXPECT_EQ(outcome<std::vector<Rule>>(deep_rule + nested(126) + "}]"),
              "recursion limit exceeded at line 1 column " + std::to_string(deep_rule.size() + 126));

    // An input far deeper than the limit must fail at the same column and quickly. The timing
    // bound checks that the reader stops at the limit instead of working through the remaining
    // brackets.
    const std::string deep(100000, '[');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome<json::Value>(deep), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(outcome<Rule>(R"({"zz":)" + deep), "recursion limit exceeded at line 1 column 133");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// Without the option, only whitespace may follow the value. With stop_after_value the reader stops
// after the closing brace and accepts anything after it.
TEST(JsonReader, StopAfterValueIgnoresWhatFollows) {
    const std::string body = rule_head + "} trailing {";
    // rule_head + "}" is 72 characters long, so after the space the first trailing character is at
    // column 74.
    EXPECT_EQ(outcome<Rule>(body), "trailing characters at line 1 column 74");
    EXPECT_EQ(outcome<Rule>(body, {.stop_after_value = true}), "ok");
    EXPECT_EQ(outcome<Rule>(rule_head + "}\n \t\r\n"), "ok");
    // Errors inside the value still count.
    EXPECT_EQ(outcome<Rule>(R"({"id":1} x)", {.stop_after_value = true}),
              "invalid type: integer `1`, expected a string at line 1 column 7");
}

// A generic object keeps its members sorted by key, and a repeated key keeps its last value. The
// six pairs here become five members, with "a" holding the array. Whole numbers keep an integer
// kind: unsigned for non-negative values including -0, and signed for negative ones. A whole
// number beyond 64 bits becomes floating.
TEST(JsonReader, ValueTreeKeepsNumberKindsAndLastDuplicate) {
    auto v =
        json::from_json<json::Value>(R"({"b":1,"a":-2,"c":2.5,"a":[true,null,"x"],"d":18446744073709551616,"e":-0})");
    ASSERT_TRUE(v.ok());
    // Six key-value pairs give five members because the second "a" replaces the first.
    ASSERT_EQ(v->members().size(), 5u);
    EXPECT_EQ(v->members()[0].key, "a");
    EXPECT_EQ(v->members()[1].key, "b");
    // find returns null when the key is absent, so it is checked before being dereferenced.
    const json::Value* a = v->find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind(), json::Value::Kind::array);
    EXPECT_EQ(v->find("b")->kind(), json::Value::Kind::unsigned_int);
    EXPECT_EQ(v->find("c")->kind(), json::Value::Kind::floating);
    EXPECT_EQ(v->find("d")->kind(), json::Value::Kind::floating);
    EXPECT_EQ(v->find("e")->kind(), json::Value::Kind::unsigned_int);
    // Only a negative whole number gets the signed kind.
    auto neg = json::from_json<json::Value>("-2");
    EXPECT_EQ(neg->kind(), json::Value::Kind::signed_int);
    EXPECT_EQ(neg->as_i64(), -2);
}

}  // namespace
