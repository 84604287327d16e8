// The cross-origin layer around every answer: any origin, any method, any header, no credentials.
#pragma once

#include "http/request.hpp"

namespace tarnwick::http {

// An OPTIONS request that carries Access-Control-Request-Method; it never reaches a handler.
bool is_preflight(const Request& req);

// 200, empty, with "*" for origin, methods and headers.
Response preflight_answer();

// Adds access-control-allow-origin "*" and the vary list; applied to every answer.
void add_cors_headers(Response& res);

}  // namespace tarnwick::http
