// libFuzzer target of the RESP reply parser: any bytes are fed at once and again in pieces whose
// sizes the input's first byte chooses; both must give the same replies in the same order and end
// in the same state (the same error, or waiting for more). Every reply read is written again in
// RESP3 and must read back to the same reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "property.hpp"
#include "redis/resp.hpp"

namespace {

using namespace tarnwick::resp;
using tarnwick::fuzz::require;

struct Outcome {
    std::vector<std::string> replies;  // described
    std::string end;                   // the error, or "" while waiting for more
};

// Takes out every reply that is complete; false once the parser failed.
bool drain(Parser& parser, Outcome& outcome) {
    for (;;) {
        auto next = parser.next();
        if (!next) {
            outcome.end = next.error().message;
            return false;
        }
        if (!next->has_value()) return true;
        outcome.replies.push_back(describe(**next));
    }
}

Outcome feed(std::string_view bytes, std::size_t piece) {
    Parser parser;
    Outcome outcome;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        parser.feed(bytes.substr(at, piece));
        if (!drain(parser, outcome)) break;
    }
    if (bytes.empty()) drain(parser, outcome);
    return outcome;
}

void write_resp3(std::string& out, const Value& v) {
    auto line = [&](char kind, std::string_view text) {
        out += kind;
        out += text;
        out += "\r\n";
    };
    auto blob = [&](char kind, const std::string& text) {
        line(kind, std::to_string(text.size()));
        out += text;
        out += "\r\n";
    };
    switch (v.type) {
        case Type::simple_string: line('+', v.text); return;
        // A line error cannot hold CR LF; a blob error can.
        case Type::error: blob('!', v.text); return;
        case Type::integer: line(':', std::to_string(v.integer)); return;
        case Type::bulk_string: blob('$', v.text); return;
        case Type::null: line('_', ""); return;
        case Type::boolean: line('#', v.integer ? "t" : "f"); return;
        case Type::double_number: line(',', v.text); return;
        case Type::big_number: line('(', v.text); return;
        case Type::array:
        case Type::set:
        case Type::map: {
            const char kind = v.type == Type::array ? '*' : v.type == Type::set ? '~' : '%';
            line(kind, std::to_string(v.type == Type::map ? v.elements.size() / 2 : v.elements.size()));
            for (const Value& e : v.elements) write_resp3(out, e);
            return;
        }
    }
}

void read_back(std::string_view bytes) {
    Parser parser;
    parser.feed(bytes);
    for (;;) {
        auto next = parser.next();
        if (!next || !next->has_value()) return;
        std::string written;
        write_resp3(written, **next);
        Parser again;
        again.feed(written);
        auto back = again.next();
        require(back.ok() && back->has_value(), "a reply written again reads whole");
        require(describe(**back) == describe(**next), "a reply written again reads back equal");
        require(again.buffered() == 0, "a reply written again is read to its end");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = feed(bytes, bytes.size() + 1);
    const Outcome pieces = feed(bytes, piece);
    require(whole.replies == pieces.replies, "replies do not depend on how the bytes arrive");
    require(whole.end == pieces.end, "the end state does not depend on how the bytes arrive");
    read_back(bytes);
    return 0;
}
