// Small records and enumerations that exercise every kind of field the JSON layer supports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/value.hpp"

namespace sample {

namespace json = tarnwick::json;

struct Sos {
    static constexpr auto fields() { return std::tuple{}; }
};

struct Battery {
    std::uint8_t battery = 0;
    // One required key. A std::uint8_t is written as a number, so Battery{20} debug-prints as
    // Battery { battery: 20 }.
    static constexpr auto fields() { return std::tuple{json::required("battery", &Battery::battery)}; }
};

struct FenceEnter {
    std::uint16_t fence = 0;
    // An optional list with no value is still written, as "exclude_prev_fences":null, rather than
    // being left out.
    std::optional<std::vector<std::uint16_t>> exclude_prev_fences;
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceEnter::fence),
                          json::optional("exclude_prev_fences", &FenceEnter::exclude_prev_fences)};
    }
};

// Each alternative is a struct variant, written as an object with one key that names it, e.g.
// {"FenceEnter":{"fence":3,...}}. The names in variants() are listed in the same order as the
// std::variant alternatives.
struct Condition : std::variant<Sos, Battery, FenceEnter> {
    using variant::variant;
    static constexpr std::string_view type_name = "Condition";
    static constexpr auto variants() {
        return std::tuple{json::struct_variant<Sos>("Sos"), json::struct_variant<Battery>("Battery"),
                          json::struct_variant<FenceEnter>("FenceEnter")};
    }
};

struct Periodic {
    std::uint64_t check_interval_ms = 0;
    // A nested enumeration held as a required field, so it appears as "data":{"FenceEnter":{...}}
    // inside the Collective object.
    Condition data;
    static constexpr auto fields() {
        return std::tuple{json::required("check_interval_ms", &Periodic::check_interval_ms),
                          json::required("data", &Periodic::data)};
    }
};

struct Custom {
    std::uint64_t index = 0;
    std::string expr;
    static constexpr std::string_view type_name = "Custom";
    static constexpr auto fields() {
        // index is read and written through json::usize, passed as the third argument to required.
        // The tests show it as the plain number 7.
        return std::tuple{json::required("index", &Custom::index, json::usize), json::required("expr", &Custom::expr)};
    }
};

// Wrapping variants (Individual, Custom) beside a struct variant (Collective).
struct Kind : std::variant<Condition, Periodic, Custom> {
    using variant::variant;
    static constexpr std::string_view type_name = "Kind";
    static constexpr auto variants() {
        // A newtype alternative writes its inner value under the variant key: Individual wraps a
        // whole Condition as {"Individual":{"Sos":{}}}, with debug text Individual(Sos).
        // Collective's struct_variant prints its fields, as in Collective { check_interval_ms: 5,
        // ... }.
        return std::tuple{json::newtype<Condition>("Individual"), json::struct_variant<Periodic>("Collective"),
                          json::newtype<Custom>("Custom")};
    }
};

// Two of Condition's struct variants, under the same names, as a separate enumeration.
struct Pair : std::variant<Sos, Battery> {
    using variant::variant;
    static constexpr std::string_view type_name = "Pair";
    static constexpr auto variants() {
        return std::tuple{json::struct_variant<Sos>("Sos"), json::struct_variant<Battery>("Battery")};
    }
};

// An enumeration with exactly one alternative, so Sos is its only variant key.
struct Single : std::variant<Sos> {
    using variant::variant;
    static constexpr std::string_view type_name = "Single";
    static constexpr auto variants() { return std::tuple{json::struct_variant<Sos>("Sos")}; }
};

struct Rule {
    std::string id;
    std::uint8_t level = 0;
    std::int64_t time_window_ms = 0;
    std::optional<std::string> cron;
    Kind data;
    // Holds any JSON tree. In the writer test its keys come out sorted, and of the two "a" keys in
    // the input only the last is kept.
    std::optional<json::Value> extra;
    std::optional<std::vector<std::string>> groups;
    std::optional<std::uint8_t> sound;
    std::optional<std::string> tts;

    static constexpr std::string_view type_name = "Rule";
    // Listed in declaration order, which is the order to_json writes the keys in. Each optional
    // with no value is still written, as null.
    static constexpr auto fields() {
        return std::tuple{json::required("id", &Rule::id),
                          json::required("level", &Rule::level),
                          json::required("time_window_ms", &Rule::time_window_ms),
                          json::optional("cron", &Rule::cron),
                          json::required("data", &Rule::data),
                          json::optional("extra", &Rule::extra),
                          json::optional("groups", &Rule::groups),
                          json::optional("sound", &Rule::sound),
                          json::optional("tts", &Rule::tts)};
    }
};

using Bounds = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

// Null-as-NaN readers, a key other than the field name, defaulted lists and fixed-size tuples.
struct Reading {
    // Written and read under the key "type" set by .key(), while debug text still calls it kind.
    std::string kind;
    // null_as_nan reads a JSON null as NaN and writes NaN back as null. Debug text shows NaN.
    double latitude = 0;
    float height = 0;
    // Always four entries, written as a four-element array. Each entry is null or [low, high], and
    // either bound may be null.
    std::array<std::optional<Bounds>, 4> levels{};
    // Read through null_as_empty over a list of null-as-NaN elements, so [1.5,null] reads as 1.5
    // and NaN and writes back the same text.
    std::vector<float> custom_data;
    // A missing key reads as an empty list, as in the null-reader test, and is written as [].
    std::vector<std::int64_t> change_ts;

    static constexpr std::string_view type_name = "Reading";
    static constexpr auto fields() {
        return std::tuple{
            json::required("kind", &Reading::kind).key("type"),
            json::required("latitude", &Reading::latitude, json::null_as_nan),
            json::required("height", &Reading::height, json::null_as_nan),
            json::required("levels", &Reading::levels),
            json::defaulted("custom_data", &Reading::custom_data, json::null_as_empty<json::ListOf<json::NullAsNaN>>),
            json::defaulted("change_ts", &Reading::change_ts, json::null_as_empty<>)};
    }
};

}  // namespace sample
