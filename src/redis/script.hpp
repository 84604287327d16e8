// Lua scripts sent by their digest: the body travels once per server (and again only after the
// server forgot it), so each call costs the server no parsing and the wire no body.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "redis/pool.hpp"
#include "redis/resp.hpp"

namespace tarnwick::redis {

struct Script {
    explicit Script(std::string body);
    std::string body;
    std::string sha1;  // lower-case hex, as EVALSHA takes it
};

// EVALSHA <digest> <number of keys> keys... args...
Command evalsha_command(const Script& script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args);

// The EVALSHA `command` of `script` as EVAL of its body.
Command eval_command(Command command, const Script& script);
bool is_noscript(const resp::Value& reply);

// Runs the commands in one round trip, where any of them may be an EVALSHA of `script`; those
// that the server answers NOSCRIPT are sent once more as EVAL of the body (which also stores it
// for the next EVALSHA). One reply per command, server errors as values.
boost::asio::awaitable<Result<std::vector<resp::Value>>> exec_with_script(PooledConnection& conn, const Script& script,
                                                                          std::vector<Command> commands);

}  // namespace tarnwick::redis
