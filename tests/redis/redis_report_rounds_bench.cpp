// The Redis round trips of one known device's report, on the single server and on the 3-node
// cluster, through the pool as the receive thread makes them (its reply polling on), next to the
// least that the same round trips cost from plain sockets on the same servers in the same run:
//   redis_report_rounds_bench --benchmark_counters_tabular=true
// with TWC_TEST_REDIS_URI and TWC_TEST_REDIS_CLUSTER_URI set (scripts/backends start ... redis
// redis-cluster). The keys are those of bench/ingest.py: on the test cluster the binding, the
// user and the cache hash sit on three different nodes. Compare "us_per_report":
//   - ours over the floor, per target: what our client adds to the servers' own cost;
//   - cluster floor over single floor: what the cluster costs whoever the client is.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backends.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/resp.hpp"
#include "redis/uri.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace tarnwick::redis;

constexpr const char* PREFIX = "bench";
constexpr const char* BINDING = "bench:binding_reverse";
constexpr const char* USERS = "bench:user_table";
// Outside the devices bench/ingest.py reports for.
constexpr const char* DEVICE = "999100001";
constexpr std::uint64_t DEVICE_ID = 999100001;
constexpr const char* USER = "rounds-probe";
const std::string STATE(400, 'x');  // about the size of a device's state as JSON

std::optional<std::string> uri_of(bool cluster) {
    return test::backend_env(cluster ? "TWC_TEST_REDIS_CLUSTER_URI" : "TWC_TEST_REDIS_URI");
}

void set_us_per_report(benchmark::State& state) {
    state.counters["us_per_report"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Ours: the reads of a known device in one pipeline, then the state written with its retention,
// on a pooled connection, with the receive thread's reply polling.
void BM_ReportThroughPool(benchmark::State& state, bool cluster) {
    auto uri = uri_of(cluster);
    if (!uri) {
        state.SkipWithError("the Redis URI of this target is not set");
        return;
    }
    asio::io_context io;
    std::string failure;
    poll_replies_on_this_thread(std::chrono::microseconds(50));
    {
        // As the service is run by bench/ingest.py: RESP3 on every node.
        std::string uris;
        for (std::size_t at = 0; at <= uri->size();) {
            auto comma = std::min(uri->find(',', at), uri->size());
            uris += (uris.empty() ? "" : ",") + uri->substr(at, comma - at) + "?protocol=resp3";
            at = comma + 1;
        }
        Pool pool(uris, PREFIX);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                {
                    auto conn = co_await pool.get_connection();
                    if (!conn) {
                        failure = conn.error().chain();
                        co_return;
                    }
                    std::vector<Command> seed{{"HSET", BINDING, DEVICE, USER}, {"HSET", USERS, USER, R"({"group":"g"})"}};
                    if (auto r = co_await conn->exec(seed); !r) failure = r.error().chain();
                }
                for (auto _ : state) {
                    auto conn = co_await pool.get_connection();
                    if (!conn) {
                        failure = conn.error().chain();
                        break;
                    }
                    std::vector<Command> reads{{"HGET", BINDING, DEVICE}, hget_command(*conn, "cache", DEVICE),
                                               {"HGET", USERS, USER}};
                    auto read = co_await pipeline(*conn, reads);
                    if (!read) failure = read.error().chain();
                    auto written = co_await hset_ex(*conn, "cache", DEVICE_ID, STATE, 604800);
                    if (!written) failure = written.error().chain();
                    if (!failure.empty()) break;
                }
                io.stop();  // the retention sweep keeps the loop alive
            },
            asio::detached);
        io.run();
    }
    poll_replies_on_this_thread(std::chrono::microseconds(0));
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    set_us_per_report(state);
}

// A plain non-blocking socket, written at once and polled for its replies without sleeping.
class RawNode {
public:
    explicit RawNode(const Endpoint& endpoint) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(endpoint.port);
        a.sin_addr.s_addr = htonl(0x7f000001);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to " + endpoint.address());
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawNode() { ::close(fd_); }
    RawNode(const RawNode&) = delete;
    RawNode& operator=(const RawNode&) = delete;

    void send(const std::vector<Command>& commands) {
        out_.clear();
        for (const auto& c : commands) resp::encode_command(out_, c);
        if (::write(fd_, out_.data(), out_.size()) != static_cast<ssize_t>(out_.size()))
            throw std::runtime_error("short write");
        expected_ = commands.size();
    }

    std::vector<resp::Value> receive() {
        std::vector<resp::Value> replies;
        while (replies.size() < expected_) {
            auto next = parser_.next();
            if (!next) throw std::runtime_error(next.error().chain());
            if (*next) {
                replies.push_back(std::move(**next));
                continue;
            }
            auto room = parser_.prepare(65536);
            ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) throw std::runtime_error("connection lost");
            parser_.commit(static_cast<std::size_t>(n));
        }
        return replies;
    }

private:
    int fd_ = -1;
    resp::Parser parser_;
    std::string out_;
    std::size_t expected_ = 0;
};

// The node of a cluster that serves `key` (the one that does not answer MOVED).
std::size_t owner_of(std::vector<std::unique_ptr<RawNode>>& nodes, const std::string& key) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i]->send({{"HGET", key, "-"}});
        auto r = nodes[i]->receive();
        if (!(r.at(0).is_error() && r.at(0).text.starts_with("MOVED"))) return i;
    }
    throw std::runtime_error("no node serves " + key);
}

// The floor: the same commands to the same nodes, from plain sockets polled without sleeping; the
// state is written by a plain HSET on both targets.
void BM_ReportFloor(benchmark::State& state, bool cluster) {
    auto uri = uri_of(cluster);
    if (!uri) {
        state.SkipWithError("the Redis URI of this target is not set");
        return;
    }
    try {
        auto endpoints = parse_uri(*uri);
        if (!endpoints) throw std::runtime_error(endpoints.error().chain());
        std::vector<std::unique_ptr<RawNode>> nodes;
        for (const auto& e : *endpoints) nodes.push_back(std::make_unique<RawNode>(e));
        const std::string cache = std::string(PREFIX) + ":cache";
        const std::size_t binding_node = owner_of(nodes, BINDING), user_node = owner_of(nodes, USERS),
                          cache_node = owner_of(nodes, cache);
        // The reads of one round by node, in the order they are first named.
        std::vector<std::pair<std::size_t, std::vector<Command>>> round;
        auto add = [&](std::size_t node, Command c) {
            for (auto& [n, commands] : round)
                if (n == node) return commands.push_back(std::move(c));
            round.push_back({node, {std::move(c)}});
        };
        add(binding_node, {"HGET", BINDING, DEVICE});
        add(cache_node, {"HGET", cache, DEVICE});
        add(user_node, {"HGET", USERS, USER});
        const std::vector<Command> write{{"HSET", cache, DEVICE, STATE}};
        for (auto _ : state) {
            for (auto& [n, commands] : round) nodes[n]->send(commands);
            for (auto& [n, commands] : round) benchmark::DoNotOptimize(nodes[n]->receive());
            nodes[cache_node]->send(write);
            benchmark::DoNotOptimize(nodes[cache_node]->receive());
        }
        state.counters["nodes_per_read"] = static_cast<double>(round.size());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    set_us_per_report(state);
}

BENCHMARK_CAPTURE(BM_ReportFloor, single, false)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_ReportThroughPool, single, false)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_ReportFloor, cluster, true)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_ReportThroughPool, cluster, true)->UseRealTime()->MinTime(2);

}  // namespace
