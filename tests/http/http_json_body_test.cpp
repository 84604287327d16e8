// Request bodies through the service's JSON reader: which failures are 400 and which are 422.
#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

namespace tarnwick::http {
namespace {

struct Sos {
    static constexpr auto fields() { return std::tuple{}; }
};

struct Signal : std::variant<Sos> {
    using variant::variant;
    static constexpr std::string_view type_name = "Signal";
    static constexpr auto variants() { return std::tuple{json::struct_variant<Sos>("Sos")}; }
};

struct Reading {
    static constexpr std::string_view type_name = "Reading";
    std::uint8_t level = 0;
    std::vector<std::uint64_t> macs;
    std::optional<Signal> signal;
    static constexpr auto fields() {
        return std::tuple{json::required("level", &Reading::level), json::required("macs", &Reading::macs),
                          json::optional("signal", &Reading::signal)};
    }
};

Request post(std::string body) {
    Request req;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);
    return req;
}

}  // namespace

TEST(HttpJsonBody, StatusAndTextByFailure) {
    struct Case {
        std::string body;
        unsigned status;  // 0: read
        std::string text;
    };
    const Case cases[] = {
        {R"({"level":3,"macs":[1,2]})", 0, ""},
        {R"({"level":3,"macs":[1,2]} trailing)", 0, ""},
        {R"({"level":3,)", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
        {R"({"level":300,"macs":[]})", 422,
         "Failed to deserialize the JSON body into the target type: level: invalid value: integer `300`, expected u8 at line 1 column 12"},
        {R"({"level":1,"macs":[1,"x"]})", 422,
         "Failed to deserialize the JSON body into the target type: macs[1]: invalid type: string \"x\", expected u64 at line 1 column 24"},
        {R"({"macs":[]})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `level` at line 1 column 11"},
        {R"({"level":3,"macs":[],"signal":{"Sos":{}}})", 0, ""},
        // Valid JSON of the wrong shape for an enumeration is a data error too.
        {R"({"level":3,"macs":[],"signal":5})", 422,
         "Failed to deserialize the JSON body into the target type: signal: invalid type: integer `5`, expected enum Signal at line 1 column 31"},
        {R"({"level":3,"macs":[],"signal":{"Sos":{},"x":1}})", 422,
         "Failed to deserialize the JSON body into the target type: signal: invalid length 2, expected enum Signal with 1 member at line 1 column 46"},
        {R"({"level":3,"macs":[],"signal":{"Sos":[1]}})", 422,
         "Failed to deserialize the JSON body into the target type: signal.Sos: invalid length 1, expected struct variant Signal::Sos with 0 elements at line 1 column 40"},
        {R"({"level":3,"macs":[],"signal":{"Sos\nERROR forged":{}}})", 422,
         "Failed to deserialize the JSON body into the target type: signal: unknown variant `Sos\\nERROR forged`, expected `Sos` at line 1 column 50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = json_body<Reading>(post(c.body));
        if (c.status == 0) {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(got.value().level, 3);
            continue;
        }
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.refusal().status, c.status);
        EXPECT_EQ(got.refusal().body, c.text);
    }
}

}  // namespace tarnwick::http
