// Mutated and truncated JSON texts: whatever a peer sends, reading never crashes, an error points
// inside the text, the plain and the path-tracking readers agree, and what reads writes back stably.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json_sample.hpp"

namespace {

namespace json = tarnwick::json;

// Every kind of field the layer reads: records in both forms, nested enumerations, optional and
// defaulted fields, null readers, tuples, free-form values, escapes and surrogate pairs.
const std::vector<std::string> seeds = {
    R"([{"id":"a\u00e9\ud83d\ude00","level":1,"time_window_ms":-5,"cron":null,)"
    R"("data":{"Collective":[5,{"FenceEnter":{"fence":3,"exclude_prev_fences":[1,2]}}]},)"
    R"("extra":{"b":[1,-2,3.5e10,true,null],"a":{"c":"\n\/"}},"groups":["g"],"sound":3,"tts":"t"},)"
    R"(["b",2,7,"* * *",{"Custom":{"index":0,"expr":"x > 1"}},[],null,null,null]])",
    R"({"type":"p","latitude":null,"height":1.5e-7,"levels":[[1,5],null,[null,2],[null,null]],)"
    R"("custom_data":[1.5,null],"change_ts":[1,-2]})",
    R"(["p",0.1,-0,[null,[18446744073709551615,0],null,null]])",
    R"({"Individual":{"Battery":{"battery":255}}})",
};

// The furthest position an error may name: the end of the text.
bool within(std::string_view text, const json::ReadError& e) {
    std::vector<std::size_t> line_lengths{0};
    for (char c : text) {
        if (c == '\n') line_lengths.push_back(0);
        else ++line_lengths.back();
    }
    return e.line >= 1 && e.line <= line_lengths.size() && e.column <= line_lengths[e.line - 1];
}

template <class T>
void check(const std::string& text) {
    auto plain = json::from_json<T>(text);
    auto tracked = json::from_json<T>(text, {.track_path = true});
    auto lenient = json::from_json<T>(text, {.stop_after_value = true});
    ASSERT_EQ(plain.ok(), tracked.ok()) << text;
    if (!plain.ok()) {
        const auto& e = plain.error();
        const auto& t = tracked.error();
        ASSERT_FALSE(e.message.empty()) << text;
        EXPECT_TRUE(within(text, e)) << text << "\n" << e.text();
        EXPECT_EQ(e.path, "") << text;
        EXPECT_EQ(std::tie(e.message, e.line, e.column, e.category), std::tie(t.message, t.line, t.column, t.category))
            << text;
        return;
    }
    ASSERT_TRUE(lenient.ok()) << text;
    const std::string written = json::to_json(*plain);
    EXPECT_EQ(json::to_json(*lenient), written) << text;
    auto again = json::from_json<T>(written);
    ASSERT_TRUE(again.ok()) << text << "\n" << written << "\n" << again.error().text();
    EXPECT_EQ(json::to_json(*again), written) << text;
    (void)json::debug_text(*plain);
    (void)json::to_value(*plain);
}

TEST(JsonHostileInput, MutatedTextsNeverCrashAndFailConsistently) {
    std::mt19937_64 rng(20261214);
    const std::string alphabet = std::string("{}[]\",:0123456789-+.eE \n\\u/truefalsn\x01\x7f\xc3\xa9\xed\xa0\x80\xff");
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 4000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        for (int m = 0, n = 1 + static_cast<int>(pick(4)); m < n; ++m) {
            const std::size_t at = text.empty() ? 0 : pick(text.size());
            switch (pick(5)) {
                case 0: text.erase(at, 1 + pick(3)); break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]);
                    break;
                case 2:
                    if (!text.empty()) text[at] = alphabet[pick(alphabet.size())];
                    break;
                case 3: text.resize(at); break;
                case 4: text.insert(at, text.substr(pick(text.size() + 1), pick(12))); break;  // repeats a piece
            }
        }
        check<std::vector<sample::Rule>>(text);
        check<sample::Reading>(text);
        check<sample::Kind>(text);
        check<json::Value>(text);
        if (HasFatalFailure()) return;
    }
}

TEST(JsonHostileInput, DeepAndLongInputsFailFast) {
    // Deep nesting in every place a value can stand, well past the limit, in both readers.
    const std::vector<std::string> openers = {"[", "{\"a\":", "{\"Individual\":", "[{\"zz\":"};
    for (const auto& opener : openers) {
        std::string text;
        for (int i = 0; i < 20000; ++i) text += opener;
        check<std::vector<sample::Rule>>(text);
        check<sample::Kind>(text);
        check<json::Value>(text);
    }
    // A long run of escapes and a long number are read in one pass without trouble.
    std::string escapes = "\"";
    for (int i = 0; i < 50000; ++i) escapes += "\\ud83d\\ude00";
    check<std::string>(escapes + "\"");
    check<double>("0." + std::string(100000, '1'));
    check<double>("1" + std::string(100000, '0'));
    check<std::uint64_t>(std::string(100000, '9'));
}

}  // namespace
