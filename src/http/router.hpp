// The route table: paths with `:name` segments, methods combined per path, 404/405 answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace tarnwick::http {

struct Route {
    std::string method;  // "GET", "PUT", "POST", ...
    std::string path;    // "/records/:record_id": a `:name` segment binds exactly one non-empty segment
    Handler handler;
};

class Router {
public:
    // Routes in registration order; entries with the same path form one route whose methods are
    // combined. A GET also answers HEAD.
    explicit Router(std::vector<Route> routes);

    struct Match {
        const Handler* handler = nullptr;                         // set when path and method match
        std::vector<std::pair<std::string, std::string>> params;  // raw segments by name
        std::string allow;                                        // path matched, method not: "GET,HEAD,PUT"
    };
    // No handler and an empty `allow`: no route has the path.
    Match match(std::string_view method, std::string_view path) const;

    // Fills `req.params` and runs the handler, or answers 404 / 405 with `Allow`.
    boost::asio::awaitable<Response> dispatch(Request req) const;

private:
    struct PathRoute {
        std::vector<std::string> segments;
        std::vector<std::pair<std::string, Handler>> methods;
    };
    std::vector<PathRoute> paths_;
};

}  // namespace tarnwick::http
