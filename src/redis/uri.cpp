// Redis URI rules on top of the generic URL parser. Errors never quote the URI: it may hold a password.
#include "redis/uri.hpp"

#include <charconv>

#include <fmt/format.h>

#include "url/url.hpp"

namespace tarnwick::redis {

// The host is stored without brackets, so a colon in it marks an IPv6 literal and the brackets are
// put back: host "::1" with port 6379 gives "[::1]:6379", while "localhost" gives
// "localhost:6379".
std::string Endpoint::address() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<Endpoint> parse_endpoint(std::string_view text) {
    auto parsed = url::Url::parse(text);
    // The parser's own error is kept as the cause, with context added but never the URI text.
    if (!parsed) return std::move(parsed).error().context(std::string("invalid Redis URI"));
    const url::Url& u = *parsed;
    // TLS is checked before the general scheme test so that "rediss" gets its own message.
    if (u.scheme() == "rediss") return Error("invalid Redis URI: TLS (rediss) is not supported");
    if (u.scheme() != "redis") return Error(fmt::format("invalid Redis URI: unsupported scheme `{}`", u.scheme()));
    Endpoint e;
    auto host = u.host();
    if (!host || host->empty()) return Error("invalid Redis URI: no host");
    e.host = *host;
    // "[::1]" becomes "::1"; address() adds the brackets again when needed.
    if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']')
        e.host = e.host.substr(1, e.host.size() - 2);
    // With no port in the URI the default 6379 stays; an explicit port 0 is refused.
    if (auto port = u.port()) {
        if (*port == 0) return Error("invalid Redis URI: port 0");
        e.port = *port;
    }
    e.user = url::percent_decode(u.username());
    e.password = url::percent_decode(u.password());
    std::string path = u.path();
    // A path of "" or "/" keeps database 0, "/3" gives 3, and "/3x", "/-1" or "//" are refused.
    if (!path.empty() && path != "/") {
        std::string_view digits = std::string_view(path).substr(path.front() == '/' ? 1 : 0);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), e.db);
        // The parse must consume every character, so trailing text after the number fails too.
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || e.db < 0)
            return Error(fmt::format("invalid Redis URI: database `{}` is not a number", digits));
    }
    // Only the "protocol" key is read and other keys are ignored; if it is repeated, the last
    // valid value wins.
    for (const auto& [key, value] : u.query_pairs()) {
        if (key != "protocol") continue;
        if (value == "resp3") e.resp3 = true;
        else if (value == "resp2") e.resp3 = false;
        else return Error(fmt::format("invalid Redis URI: unknown protocol `{}`", value));
    }
    return e;
}

// A trailing comma produces an empty last piece, which is parsed like any other piece.
Result<std::vector<Endpoint>> parse_uri(std::string_view text) {
    std::vector<Endpoint> out;
    for (std::size_t start = 0;;) {
        auto comma = text.find(',', start);
        auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto e = parse_endpoint(piece);
        if (!e) return std::move(e).error();
        // Each later node is compared with the first; host, port and database may differ between
        // nodes.
        if (!out.empty()) {
            const Endpoint& first = out.front();
            if (e->user != first.user || e->password != first.password || e->resp3 != first.resp3)
                return Error("invalid Redis URI: cluster nodes disagree on login or protocol");
        }
        out.push_back(std::move(*e));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace tarnwick::redis
