// Script digests and the NOSCRIPT fall-back.
#include "redis/script.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tarnwick::redis {

namespace asio = boost::asio;

namespace {

// Lowercase hex of the body's SHA-1, the name EVALSHA expects: two characters per digest byte, so
// 20 bytes give 40 characters. A failed OpenSSL digest throws rather than returning a wrong name.
std::string sha1_hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

bool is_noscript(const resp::Value& reply) { return reply.is_error() && reply.text.starts_with("NOSCRIPT"); }

// Turns an EVALSHA command into EVAL by putting the body where the digest was; the key count, keys
// and arguments stay unchanged. The command needs at least two elements.
Command eval_command(Command command, const Script& script) {
    command[0] = "EVAL";
    command[1] = script.body;
    return command;
}

// The digest is computed once, here, from the stored body.
Script::Script(std::string text) : body(std::move(text)), sha1(sha1_hex(body)) {}

// Lays out EVALSHA, digest, key count, keys, arguments: two keys and three arguments give eight
// elements.
Command evalsha_command(const Script& script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) {
    Command c;
    c.reserve(3 + keys.size() + args.size());
    c.push_back("EVALSHA");
    c.push_back(script.sha1);
    c.push_back(std::to_string(keys.size()));
    c.insert(c.end(), keys.begin(), keys.end());
    c.insert(c.end(), args.begin(), args.end());
    return c;
}

// One round trip first; only replies that are NOSCRIPT for a command carrying this script's digest
// are resent as EVAL in a second trip.
asio::awaitable<Result<std::vector<resp::Value>>> exec_with_script(PooledConnection& conn, const Script& script,
                                                                   std::vector<Command> commands) {
    auto replies = co_await conn.exec(commands);
    if (!replies) co_return std::move(replies).error();
    std::vector<std::size_t> again;
    for (std::size_t i = 0; i < replies->size() && i < commands.size(); ++i)
        if (is_noscript((*replies)[i]) && commands[i].size() >= 2 && commands[i][1] == script.sha1) again.push_back(i);
    if (again.empty()) co_return replies;
    std::vector<Command> resend;
    resend.reserve(again.size());
    for (auto i : again) resend.push_back(eval_command(std::move(commands[i]), script));
    auto second = co_await conn.exec(resend);
    if (!second) co_return std::move(second).error();
    // Second replies overwrite the errors at their own indices, so replies keep the commands'
    // order.
    for (std::size_t k = 0; k < again.size() && k < second->size(); ++k) (*replies)[again[k]] = std::move((*second)[k]);
    co_return replies;
}

}  // namespace tarnwick::redis
