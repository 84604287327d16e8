// libFuzzer target of the URL parser: the input up to its first line break is read as a URL and as
// each back-end URI of the configuration (Redis, MQTT, ClickHouse), the rest is given to each
// setter. A URL read and written back must read again to the same URL; so must it after every
// setter. Its query pairs, written as a form and read again, must come back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "clickhouse/init.hpp"
#include "mqtt/options.hpp"
#include "property.hpp"
#include "redis/uri.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace {

using namespace tarnwick::url;
using tarnwick::fuzz::require;

bool same(const Url& a, const Url& b) {
    return a.href() == b.href() && a.scheme() == b.scheme() && a.username() == b.username() &&
           a.password() == b.password() && a.host() == b.host() && a.port() == b.port() && a.path() == b.path() &&
           a.query() == b.query() && a.fragment() == b.fragment() &&
           a.cannot_have_credentials() == b.cannot_have_credentials();
}

void reads_back(const Url& u, const char* after) {
    auto again = Url::parse(u.href());
    if (!again) {
        std::fprintf(stderr, "%s: \"%s\" does not read again: %s\n", after, u.href().c_str(),
                     again.error().message.c_str());
        require(false, "a written URL reads again");
    }
    if (!same(*again, u)) {
        std::fprintf(stderr, "%s: \"%s\" reads again as \"%s\"\n", after, u.href().c_str(), again->href().c_str());
        require(false, "a written URL reads back equal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view text = input.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? "" : input.substr(newline + 1);

    // The settings read from the URIs only need to be read without fault.
    (void)tarnwick::redis::parse_uri(text);
    (void)tarnwick::mqtt::mqtt_options_from_uri(text);
    (void)tarnwick::clickhouse::clickhouse_setup_from_uri(text);

    auto parsed = Url::parse(text);
    if (!parsed) return 0;
    reads_back(*parsed, "read");

    const auto pairs = parsed->query_pairs();
    require(parse_form_urlencoded(serialize_form_urlencoded(pairs)) == pairs, "query pairs survive a form");

    Url u = *parsed;
    if (u.set_username(value)) reads_back(u, "set_username");
    u = *parsed;
    if (u.set_password(value)) reads_back(u, "set_password");
    require(u.set_username(value).ok() != parsed->cannot_have_credentials(),
            "credentials are refused exactly where a URL cannot have them");
    u = *parsed;
    u.set_path(value);
    reads_back(u, "set_path");
    u = *parsed;
    u.set_query(value);
    reads_back(u, "set_query");
    u.set_query(std::nullopt);
    require(!u.query().has_value(), "a removed query is gone");
    reads_back(u, "set_query(nullopt)");
    return 0;
}
