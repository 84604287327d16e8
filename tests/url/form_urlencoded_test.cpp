// application/x-www-form-urlencoded reading and writing, checked against a reference reader
// (tests/url/url_cases.hpp), and the byte-level percent decoding.
#include "url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include "url_cases.hpp"

namespace tarnwick::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs owned(const test::Pairs& pairs) {
    Pairs out;
    for (const auto& [k, v] : pairs) out.emplace_back(std::string(k), std::string(v));
    return out;
}

TEST(FormUrlencoded, ParsesLikeTheReference) {
    for (const auto& c : test::FORM_PARSE_CASES) {
        EXPECT_EQ(parse_form_urlencoded(c.input), owned(c.want)) << c.input;
    }
}

TEST(FormUrlencoded, SerializesLikeTheReference) {
    for (const auto& c : test::FORM_SERIALIZE_CASES) {
        const auto pairs = owned(c.input);
        EXPECT_EQ(serialize_form_urlencoded(pairs), c.want);
        EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), c.input.empty() ? Pairs{} : pairs);
    }
}

TEST(FormUrlencoded, PercentDecodeKeepsBytesAndInvalidEscapes) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    const Case cases[] = {
        {"%41%62c", "Abc"}, {"%zz%4%", "%zz%4%"},          {"%%41", "%A"}, {"%ff%00x", std::string_view("\xff\0x", 3)},
        {"a+b", "a+b"},     {"%E4%BD%A0", "\xe4\xbd\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.input), c.want) << c.input;
    }
}

}  // namespace
}  // namespace tarnwick::url
