// Cross-origin headers. Caches must keep answers apart by origin and preflight headers.
#include "http/cors.hpp"

namespace tarnwick::http {

bool is_preflight(const Request& req) {
    return req.method == "OPTIONS" && req.header("access-control-request-method").has_value();
}

Response preflight_answer() {
    auto r = empty_answer(200);
    r.set_header("access-control-allow-methods", "*");
    r.set_header("access-control-allow-headers", "*");
    return r;
}

void add_cors_headers(Response& res) {
    res.set_header("access-control-allow-origin", "*");
    res.set_header("vary", "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace tarnwick::http
