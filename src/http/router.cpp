// Route matching on the raw path, segment by segment.
#include "http/router.hpp"

#include <utility>

namespace tarnwick::http {

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; a trailing slash gives a trailing empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

Router::Router(std::vector<Route> routes) {
    for (auto& r : routes) {
        std::vector<std::string> segments;
        for (auto s : split_path(r.path)) segments.emplace_back(s);
        PathRoute* existing = nullptr;
        for (auto& p : paths_)
            if (p.segments == segments) existing = &p;
        if (!existing) existing = &paths_.emplace_back(PathRoute{std::move(segments), {}});
        existing->methods.emplace_back(std::move(r.method), std::move(r.handler));
    }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    auto segments = split_path(path);
    if (segments.empty()) return m;
    for (const auto& route : paths_) {
        if (route.segments.size() != segments.size()) continue;
        std::vector<std::pair<std::string, std::string>> params;
        bool same = true;
        for (std::size_t i = 0; i < segments.size() && same; ++i) {
            const auto& want = route.segments[i];
            if (!want.empty() && want.front() == ':') {
                if (segments[i].empty()) same = false;
                else params.emplace_back(want.substr(1), segments[i]);
            } else {
                same = want == segments[i];
            }
        }
        if (!same) continue;

        for (const auto& [m_name, handler] : route.methods)
            if (m_name == method || (method == "HEAD" && m_name == "GET")) {
                m.handler = &handler;
                m.params = std::move(params);
                return m;
            }
        for (const auto& [m_name, handler] : route.methods) {
            if (!m.allow.empty()) m.allow += ',';
            m.allow += m_name;
            if (m_name == "GET") m.allow += ",HEAD";
        }
        return m;
    }
    return m;
}

boost::asio::awaitable<Response> Router::dispatch(Request req) const {
    auto m = match(req.method, req.path);
    if (!m.handler) {
        if (m.allow.empty()) co_return empty_answer(404);
        auto r = empty_answer(405);
        r.set_header("allow", std::move(m.allow));
        co_return r;
    }
    req.params = std::move(m.params);
    co_return co_await (*m.handler)(std::move(req));
}

}  // namespace tarnwick::http
