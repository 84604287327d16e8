// Custom rules over a device's Position: the four variables, the int result and the reported value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alarm/custom.hpp"

namespace tarnwick {
namespace {

// Quiet NaN is used both as a stored element and as an expected reported value. Since NaN never
// equals itself, the loop below checks it with isnan rather than EXPECT_EQ.
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
// The timestamp of every built position, which is what curr_ts reads. In "missing change time is
// 0", curr_ts - change_ts yields exactly TS because an absent change time reads 0.
constexpr std::int64_t TS = 1'736'150'400'000;

// One table row: the position's three per-element vectors, the element index the rule reads, the
// expression text and its expected outcome.
struct Case {
    const char* name;
    std::vector<float> custom_data;
    std::vector<float> prev_custom_data;
    // Change times per element, read at `index` as change_ts. An empty vector makes change_ts read
    // 0.
    std::vector<std::int64_t> change_ts;
    // The element that curr, prev and change_ts read. An index past the end reads NaN, as index 3
    // does with two elements.
    std::uint64_t index;
    std::string expr;
    std::optional<std::int64_t> result;  // nullopt: the evaluation fails with `error`
    float value = 0;                     // the reported element, NaN when missing
    // Compared with the whole message text, and only when result is nullopt.
    std::string error;
};

// User, mac and ts are fixed, so between rows only the three vectors from the case vary.
Position position(const Case& c) {
    Position p;
    p.user = "u1";
    p.mac = 7;
    p.ts = TS;
    p.custom_data = c.custom_data;
    p.prev_custom_data = c.prev_custom_data;
    p.custom_data_change_ts = c.change_ts;
    return p;
}

TEST(CustomAlarm, EvaluatesOverThePosition) {
    // Worked cases. 36.6f widened to double is not exactly 36.6, so curr == 36.6 gives 0 while
    // curr >= 36.5 gives 1. The float 1.0 compared with the int 1 gives 0. In curr ^ -1 the minus
    // belongs to the exponent, so 4 ^ -1 gives 0.25. curr_ts * curr_ts exceeds the int64 range, so
    // it fails rather than wrapping.
    const Case cases[] = {
        {"above the threshold", {35.5f}, {20.0f}, {TS - 5}, 0, "if(curr > 30, 2, 0)", 2, 35.5f, ""},
        {"below the threshold", {20.0f}, {35.5f}, {TS - 5}, 0, "if(curr > 30, 2, 0)", 0, 20.0f, ""},
        {"second element", {1.0f, 40.0f}, {1.0f, 30.0f}, {0, TS - 1}, 1, "if(curr - prev > 2, 3, 0)", 3, 40.0f, ""},
        {"typical rule", {31.0f}, {28.0f}, {TS}, 0, "if(curr > 30 && curr - prev > 2, 2, 0)", 2, 31.0f, ""},
        {"missing element reads NaN", {1.0f, 2.0f}, {1.0f, 2.0f}, {1, 2}, 3, "if(curr > 30, 2, 0)", 0, NAN_F, ""},
        {"missing element detected",
         {1.0f, 2.0f},
         {1.0f, 2.0f},
         {1, 2},
         3,
         "if(math::is_nan(curr), 1, 0)",
         1,
         NAN_F,
         ""},
        {"missing prev only", {5.0f}, {}, {TS}, 0, "if(math::is_nan(prev) && curr == 5.0, 1, 0)", 1, 5.0f, ""},
        {"NaN reported", {NAN_F}, {1.0f}, {TS}, 0, "if(curr > 30 || curr <= 30, 1, 0)", 0, NAN_F, ""},
        {"missing change time is 0", {1.0f}, {1.0f}, {}, 0, "curr_ts - change_ts", TS, 1.0f, ""},
        {"unchanged for ten minutes",
         {1.0f},
         {1.0f},
         {TS - 600'001},
         0,
         "if(curr_ts - change_ts > 600000, 1, 0)",
         1,
         1.0f,
         ""},
        {"widened 32-bit value", {36.6f}, {0.0f}, {TS}, 0, "if(curr == 36.6, 1, 0)", 0, 36.6f, ""},
        {"widened value compares", {36.6f}, {0.0f}, {TS}, 0, "if(curr >= 36.5, 1, 0)", 1, 36.6f, ""},
        {"int never equals float", {1.0f}, {0.0f}, {TS}, 0, "if(curr == 1, 1, 0)", 0, 1.0f, ""},
        {"power of a negation", {4.0f}, {}, {TS}, 0, "if(curr ^ -1 == 0.25, 1, 0)", 1, 4.0f, ""},
        {"level 256", {1.0f}, {}, {}, 0, "256", 256, 1.0f, ""},
        {"level 257", {1.0f}, {}, {}, 0, "257", 257, 1.0f, ""},
        {"level -1", {1.0f}, {}, {}, 0, "-1", -1, 1.0f, ""},
        {"not an int",
         {35.5f},
         {},
         {},
         0,
         "curr > 30",
         std::nullopt,
         0,
         "Expected a Value::Int, but got Boolean(true)."},
        {"a float", {35.5f}, {}, {}, 0, "curr", std::nullopt, 0, "Expected a Value::Int, but got Float(35.5)."},
        {"empty", {35.5f}, {}, {}, 0, "", std::nullopt, 0, "Expected a Value::Int, but got Empty."},
        {"no such variable",
         {1.0f},
         {},
         {},
         0,
         "temp > 1",
         std::nullopt,
         0,
         "Variable identifier is not bound to anything by context: temp."},
        {"assignment", {1.0f}, {}, {}, 0, "x = curr; 1", std::nullopt, 0, "Cannot manipulate context"},
        {"overflow",
         {1.0f},
         {},
         {},
         0,
         "curr_ts * curr_ts",
         std::nullopt,
         0,
         "Error multiplying 1736150400000 * 1736150400000"},
    };
    // Every expression here compiles, so any failing row shows up only at evaluation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The double dereference goes through the result and then through what it holds.
        auto compiled = compile_custom_alarm(c.expr);
        ASSERT_TRUE(compiled.ok()) << compiled.error().message;
        auto got = evaluate_custom_alarm(**compiled, c.index, position(c));
        // A row without a result must fail with exactly its message. The continue skips the result
        // and value checks.
        if (!c.result) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->result, *c.result);
        // Two NaNs never compare equal, so isnan on the reported value stands in for equality.
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(got->value));
        else EXPECT_EQ(got->value, c.value);  // the reported 32-bit value itself
    }
}

// The evaluated result stays the full int (257 and -1 above), and only its cast to uint8_t is the
// level. Worked: 256 becomes 0, 257 becomes 1, and -1 in two's complement becomes 255.
TEST(CustomAlarm, LevelIsTheLowEightBits) {
    struct LevelCase {
        const char* expr;
        std::uint8_t level;
    };
    const LevelCase cases[] = {{"2", 2}, {"256", 0}, {"257", 1}, {"-1", 255}};
    for (const auto& c : cases) {
        auto compiled = compile_custom_alarm(c.expr);
        ASSERT_TRUE(compiled.ok());
        // These expressions read no variable, so an empty Position and index 0 are enough.
        auto got = evaluate_custom_alarm(**compiled, 0, Position{});
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(static_cast<std::uint8_t>(got->result), c.level) << c.expr;
    }
}

TEST(CustomAlarm, CompileFailures) {
    // Each text must be refused at compile time, before any position is seen. The last one is the
    // typical rule without its closing parenthesis.
    const char* texts[] = {"a & b", "\"abc", "(1", "1 2", "if(curr > 30, 2, 0"};
    for (const char* text : texts) EXPECT_FALSE(compile_custom_alarm(text).ok()) << text;
    // Nested deeper than any rule needs: refused, not a stack overflow at every start.
    EXPECT_FALSE(compile_custom_alarm(std::string(10'000, '(') + "1" + std::string(10'000, ')')).ok());
}

// A failed evaluation leaves the compiled expression as it was.
TEST(CustomAlarm, FailureLeavesNothingBehind) {
    // With curr 20 both ifs give 0, so the division by zero fails. With curr 35 it gives 2 / 1 =
    // 2.
    auto compiled = compile_custom_alarm("if(curr > 30, 2, 0) / if(curr > 30, 1, 0)");
    ASSERT_TRUE(compiled.ok());
    // Only custom_data matters in these two cases; their expr and expectations are never read.
    Case cold{"cold", {20.0f}, {}, {}, 0, "", std::nullopt, 0, ""};
    Case hot{"hot", {35.0f}, {}, {}, 0, "", std::nullopt, 0, ""};
    // The failing evaluation runs first, so the later success shows that the same compiled
    // expression still yields 2.
    EXPECT_FALSE(evaluate_custom_alarm(**compiled, 0, position(cold)).ok());
    auto again = evaluate_custom_alarm(**compiled, 0, position(hot));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->result, 2);
}

}  // namespace
}  // namespace tarnwick
