// URLs as browsers read them: the back-end URIs of the configuration (ClickHouse, MQTT,
// Redis) are parsed, edited and written back with these rules, so that what an operator
// types behaves the same here as in any current URL reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "url/form_urlencoded.hpp"

namespace tarnwick::url {

class Url {
public:
    // Parses an absolute URL. On failure the error message is the short reason, e.g.
    // "relative URL without a base", "invalid port number", "empty host".
    static Result<Url> parse(std::string_view input);

    std::string href() const;
    const std::string& scheme() const { return scheme_; }  // lower-case, without ':'
    std::string username() const { return username_; }     // percent-encoded as stored
    std::string password() const { return password_; }     // percent-encoded as stored
    // Serialized host (IPv6 in brackets); nullopt when the URL has no host, "" for an empty one.
    std::optional<std::string> host() const { return host_; }
    // Only a port written in the URL that is not the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;
    // "/a/b" for a hierarchical path (possibly ""), or the opaque path of e.g. "mailto:x".
    std::string path() const;
    std::optional<std::string> query() const { return query_; }        // without '?'
    std::optional<std::string> fragment() const { return fragment_; }  // without '#'

    bool cannot_have_credentials() const;  // no host, empty host, or scheme "file"

    // Both fail when cannot_have_credentials(); the value is percent-encoded as needed.
    Result<void> set_username(std::string_view value);
    Result<void> set_password(std::string_view value);
    // Replaces the path as if it had been typed after the host; "" leaves "/" on special
    // schemes (http, https, ws, wss, ftp, file) and no path on the others. No effect on a URL
    // with an opaque path.
    void set_path(std::string_view value);
    // nullopt removes the query including '?'; a value becomes the query, characters a query
    // cannot hold being percent-encoded ("" leaves a bare '?').
    void set_query(std::optional<std::string_view> value);

    std::vector<std::pair<std::string, std::string>> query_pairs() const;

private:
    friend class Parser;
    Url() = default;

    bool special() const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> opaque_path_;  // set: the path is opaque, segments_ unused
    std::vector<std::string> segments_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace tarnwick::url
