// Writing: float layouts, string escapes, records and enumerations, value trees, debug texts, and
// the round trip of every float through the writer and the reader.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "json/json.hpp"
#include "json_sample.hpp"

namespace {

namespace json = tarnwick::json;
using sample::Rule;

// Non-finite inputs shared by the tables below. to_json writes each as null, and debug_text writes
// NaN, inf or -inf.
const double nan64 = std::numeric_limits<double>::quiet_NaN();
const double inf64 = std::numeric_limits<double>::infinity();
const float nan32 = std::numeric_limits<float>::quiet_NaN();
const float inf32 = std::numeric_limits<float>::infinity();

// Expected texts use the fewest digits that read back to the value, with ".0" kept on whole
// values. Plain notation lasts through 1e15 and exponents start at 1e16. For small values JSON
// still writes 0.00001, while debug_text has already switched to 1e-5.
TEST(JsonWriter, FloatsInTheirOwnWidth) {
    struct F64Case {
        double value;
        std::string json, debug;
    };
    for (const auto& c : std::vector<F64Case>{
             {5, "5.0", "5.0"},
             {0.1, "0.1", "0.1"},
             {1e15, "1000000000000000.0", "1000000000000000.0"},
             {1e16, "1e16", "1e16"},
             {1.25e16, "1.25e16", "1.25e16"},
             {1e-4, "0.0001", "0.0001"},
             {1e-5, "0.00001", "1e-5"},
             {1e-6, "1e-6", "1e-6"},
             {1e20, "1e20", "1e20"},
             {1.5e-7, "1.5e-7", "1.5e-7"},
             {-0.0, "-0.0", "-0.0"},
             {0.0, "0.0", "0.0"},
             {-123.456, "-123.456", "-123.456"},
             {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
             {5e-324, "5e-324", "5e-324"},
             {nan64, "null", "NaN"},
             {inf64, "null", "inf"},
             {-inf64, "null", "-inf"},
         }) {
        EXPECT_EQ(json::to_json(c.value), c.json) << c.json;
        EXPECT_EQ(json::debug_text(c.value), c.debug) << c.json;
    }
    struct F32Case {
        float value;
        std::string json, tree, debug;
    };
    // Floats use their own shortest digits in to_json and debug_text. to_value widens them to
    // double, so the tree column shows the double's digits: 0.1f becomes 0.10000000149011612. The
    // switch to exponents differs as well: 1e13f is "1e13" in JSON but "10000000000000.0" in debug
    // text.
    for (const auto& c : std::vector<F32Case>{
             {0.1f, "0.1", "0.10000000149011612", "0.1"},
             {36.6f, "36.6", "36.599998474121094", "36.6"},
             {5.0f, "5.0", "5.0", "5.0"},
             {20.0f, "20.0", "20.0", "20.0"},
             {1e12f, "1000000000000.0", "999999995904.0", "1000000000000.0"},
             {1e13f, "1e13", "9999999827968.0", "10000000000000.0"},
             {1e14f, "1e14", "100000000376832.0", "100000000000000.0"},
             {1e-6f, "0.000001", "9.999999974752427e-7", "1e-6"},
             {1e-7f, "1e-7", "1.0000000116860974e-7", "1e-7"},
             {3.4028235e38f, "3.4028235e38", "3.4028234663852886e38", "3.4028235e38"},
             {-0.0f, "-0.0", "-0.0", "-0.0"},
             {nan32, "null", "null", "NaN"},
             {inf32, "null", "null", "inf"},
             {-inf32, "null", "null", "-inf"},
         }) {
        EXPECT_EQ(json::to_json(c.value), c.json) << c.json;
        EXPECT_EQ(json::to_json(json::to_value(c.value)), c.tree) << c.json;
        EXPECT_EQ(json::debug_text(c.value), c.debug) << c.json;
    }
}

// Every finite float written and read back is the same value, bit for bit; the others are null.
TEST(JsonWriter, FloatsRoundTripForRandomBitPatterns) {
    // A fixed seed makes any failing pattern reproducible.
    std::mt19937_64 rng(20261214);
    // fields() returns an empty tuple, so Sos has no keys. The writer tests show it as {} under
    // its variant name, and as the bare word Sos in debug text.
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits64 = rng();
        // Raw bit patterns reach subnormals, both zeros, NaNs and infinities, not only the values
        // a distribution would produce.
        const double d = std::bit_cast<double>(bits64);
        const std::string text = json::to_json(d);
        if (!std::isfinite(d)) {
            ASSERT_EQ(text, "null");
            continue;
        }
        auto back = json::from_json<double>(text);
        ASSERT_TRUE(back.ok()) << text;
        // Comparing bits rather than values also tells -0.0 apart from 0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), bits64) << text;

        // The upper 32 bits are reused as a float pattern. The float is only tested when the
        // double was finite.
        const auto bits32 = static_cast<std::uint32_t>(bits64 >> 32);
        const float f = std::bit_cast<float>(bits32);
        const std::string text32 = json::to_json(f);
        if (!std::isfinite(f)) {
            ASSERT_EQ(text32, "null");
            continue;
        }
        auto back32 = json::from_json<float>(text32);
        ASSERT_TRUE(back32.ok()) << text32;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*back32), bits32) << text32;
    }
}

// A static_cast of a finite double outside float's range is undefined, so these cases pin down
// narrow_to_f32: it rounds to nearest, overflows to infinity and underflows to zero.
TEST(JsonWriter, NarrowingToF32IsDefinedEverywhere) {
    struct Case {
        double in;
        float want;
    };
    for (const auto& c : std::vector<Case>{
             {0.1, 0.1f},
             {FLT_MAX, FLT_MAX},
             {0x1.fffffefffp127, FLT_MAX},  // rounds down to the largest float
             {0x1.ffffffp127, inf32},       // halfway: ties to even, the infinity
             {1e39, inf32},
             {-1e39, -inf32},
             {DBL_MAX, inf32},
             {inf64, inf32},
             {1e-50, 0.0f},
         }) {
        EXPECT_EQ(json::narrow_to_f32(c.in), c.want) << c.in;
    }
    // NaN never equals itself, so it is checked with isnan instead.
    EXPECT_TRUE(std::isnan(json::narrow_to_f32(nan64)));
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in, json, debug;
    };
    for (const auto& c : std::vector<Case>{
             {"plain", R"("plain")", R"("plain")"},
             {"q\"b\\n\n", R"("q\"b\\n\n")", R"("q\"b\\n\n")"},
             {"\b\f\r\t", R"("\b\f\r\t")", R"("\u{8}\u{c}\r\t")"},
             {std::string("\x1f\x01\0", 3), R"("\u001f\u0001\u0000")", R"("\u{1f}\u{1}\0")"},
             {"a/b é ✓ 😀'", R"("a/b é ✓ 😀'")", R"("a/b é ✓ 😀'")"},
             {"\x7f", "\"\x7f\"", R"("\u{7f}")"},
         }) {
        EXPECT_EQ(json::to_json(c.in), c.json);
        EXPECT_EQ(json::debug_text(c.in), c.debug);
    }
    // Every byte below 0x80 survives a write and a read.
    std::string all;
    // Includes NUL, which std::string holds as an ordinary byte.
    for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
    auto back = json::from_json<std::string>(json::to_json(all));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all);
}

// Sets only the required fields and data, leaving every optional empty.
Rule sample_rule() {
    Rule r;
    r.id = "A1";
    r.level = 2;
    r.time_window_ms = -500;
    r.data = sample::Kind{sample::Condition{sample::Sos{}}};
    return r;
}

TEST(JsonWriter, RecordsInDeclarationOrderWithEveryKey) {
    Rule r = sample_rule();
    // Keys follow fields() order, and every empty optional is written as null.
    EXPECT_EQ(json::to_json(r),
              R"({"id":"A1","level":2,"time_window_ms":-500,"cron":null,"data":{"Individual":{"Sos":{}}},)"
              R"("extra":null,"groups":null,"sound":null,"tts":null})");

    // An empty string and an empty list are set values, so they come out as "" and [] rather than
    // null.
    r.cron = "";
    r.groups = std::vector<std::string>{};
    r.sound = 255;
    // Of the two "a" keys only the last survives, and the Value's keys are written sorted, a
    // before z.
    r.extra = json::from_json<json::Value>(R"({"z":[1,-1,1.5,"s",true,null],"a":{"y":1,"b":2},"a":{"x":0}})").value();
    r.data = sample::Kind{sample::Periodic{500, sample::Condition{sample::FenceEnter{3, std::nullopt}}}};
    EXPECT_EQ(
        json::to_json(r),
        R"({"id":"A1","level":2,"time_window_ms":-500,"cron":"",)"
        R"("data":{"Collective":{"check_interval_ms":500,"data":{"FenceEnter":{"fence":3,"exclude_prev_fences":null}}}},)"
        R"("extra":{"a":{"x":0},"z":[1,-1,1.5,"s",true,null]},"groups":[],"sound":255,"tts":null})");
    // The value tree orders keys at every level.
    EXPECT_EQ(
        json::to_json(json::to_value(r)),
        R"({"cron":"",)"
        R"("data":{"Collective":{"check_interval_ms":500,"data":{"FenceEnter":{"exclude_prev_fences":null,"fence":3}}}},)"
        R"("extra":{"a":{"x":0},"z":[1,-1,1.5,"s",true,null]},"groups":[],"id":"A1","level":2,"sound":255,)"
        R"("time_window_ms":-500,"tts":null})");

    // What is written reads back to an equal text.
    auto back = json::from_json<Rule>(json::to_json(r));
    // gtest builds the streamed message only when the assertion fails, so error() is reached only
    // for a failed read.
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The written texts are compared, so a read that loses or reorders anything shows up as a text
    // difference.
    EXPECT_EQ(json::to_json(*back), json::to_json(r));

    sample::Kind custom{sample::Custom{7, "a \"b\""}};
    // The Custom newtype puts its record directly under its name, and the inner quotes are
    // escaped.
    EXPECT_EQ(json::to_json(custom), R"({"Custom":{"index":7,"expr":"a \"b\""}})");
}

TEST(JsonWriter, NullReadersWriteNonFiniteAsNull) {
    auto r = json::from_json<sample::Reading>(
        R"({"type":"p","latitude":null,"height":36.6,"levels":[[1,5],null,[null,2],[null,null]],"custom_data":[1.5,null]})");
    ASSERT_TRUE(r.ok());
    // The null read into latitude is written back as null, and the missing change_ts as [].
    EXPECT_EQ(json::to_json(*r),
              R"({"type":"p","latitude":null,"height":36.6,"levels":[[1,5],null,[null,2],[null,null]],)"
              R"("custom_data":[1.5,null],"change_ts":[]})");
    // The value tree sorts the keys and widens height, so 36.6 becomes 36.599998474121094.
    EXPECT_EQ(json::to_json(json::to_value(*r)),
              R"({"change_ts":[],"custom_data":[1.5,null],"height":36.599998474121094,"latitude":null,)"
              R"("levels":[[1,5],null,[null,2],[null,null]],"type":"p"})");
    // Without the null reader, the null written for NaN does not read back.
    EXPECT_FALSE(json::from_json<double>(json::to_json(nan64)).ok());
}

TEST(JsonWriter, DebugTexts) {
    Rule r = sample_rule();
    r.groups = std::vector<std::string>{"g\"1", "g2"};
    r.sound = 3;
    // Debug text uses the C++ field names, None and Some(...) for optionals, and escaped quotes
    // for strings.
    EXPECT_EQ(json::debug_text(r),
              R"(Rule { id: "A1", level: 2, time_window_ms: -500, cron: None, data: Individual(Sos), extra: None, )"
              R"(groups: Some(["g\"1", "g2"]), sound: Some(3), tts: None })");

    sample::Kind collective{sample::Periodic{5, sample::Condition{sample::Battery{20}}}};
    // A struct variant prints its name followed by its fields in braces.
    EXPECT_EQ(json::debug_text(collective), "Collective { check_interval_ms: 5, data: Battery { battery: 20 } }");

    sample::Reading reading;
    reading.kind = "p";
    reading.latitude = nan64;
    reading.height = 5;
    reading.levels = {sample::Bounds{1, 5}, std::nullopt, sample::Bounds{std::nullopt, 2}, std::nullopt};
    reading.custom_data = {1.5f, nan32, -inf32};
    // levels prints as a parenthesized tuple of four entries, and non-finite floats print as NaN
    // and -inf.
    EXPECT_EQ(json::debug_text(reading),
              "Reading { kind: \"p\", latitude: NaN, height: 5.0, "
              "levels: (Some((Some(1), Some(5))), None, Some((None, Some(2))), None), "
              "custom_data: [1.5, NaN, -inf], change_ts: [] }");
}

}  // namespace
