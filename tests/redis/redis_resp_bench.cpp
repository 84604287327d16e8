// Reply parsing as the connection does it: a large HGETALL reply (the device cache of a big
// site) arriving in reads of 16 KiB, with a parse attempt after each read.
#include <benchmark/benchmark.h>

#include <string>

#include "redis/resp.hpp"

namespace {

std::string hgetall_reply(int fields) {
    const std::string value(500, 'x');
    std::string out = "*" + std::to_string(2 * fields) + "\r\n";
    for (int i = 0; i < fields; ++i) {
        auto f = std::to_string(i);
        out += "$" + std::to_string(f.size()) + "\r\n" + f + "\r\n";
        out += "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    return out;
}

void BM_LargeReplyInReads(benchmark::State& state) {
    const std::string reply = hgetall_reply(static_cast<int>(state.range(0)));
    constexpr std::size_t READ = 16 * 1024;
    for (auto _ : state) {
        tarnwick::resp::Parser parser;
        int replies = 0;
        for (std::size_t off = 0; off < reply.size(); off += READ) {
            parser.feed(std::string_view(reply).substr(off, READ));
            auto v = parser.next();
            if (!v.ok()) state.SkipWithError("parse error");
            else if (v->has_value()) ++replies;
        }
        if (replies != 1) state.SkipWithError("reply not complete");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_LargeReplyInReads)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
