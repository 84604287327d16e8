// Slot routing and redirection handling for Redis Cluster.
#include "redis/cluster.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "redis/slot.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::redis";
constexpr std::uint16_t NO_NODE = 0xffff;
// Redirections settle within a refresh or two; TRYAGAIN and CLUSTERDOWN get a short backoff
// (10 ms doubling, about 2.5 s in all) before the server's error is handed to the caller.
constexpr int MAX_ROUNDS = 9;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_word(const resp::Value& v, std::string_view word) {
    return v.is_error() && v.text.size() >= word.size() && v.text.compare(0, word.size(), word) == 0 &&
           (v.text.size() == word.size() || v.text[word.size()] == ' ');
}

struct Redirect {
    std::uint16_t slot = 0;
    std::string host;
    std::uint16_t port = 0;
};

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381"; an empty host means the replying node.
std::optional<Redirect> parse_redirect(std::string_view text, const std::string& replying_host) {
    auto sp1 = text.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    auto sp2 = text.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    auto slot_text = text.substr(sp1 + 1, sp2 - sp1 - 1);
    auto addr = text.substr(sp2 + 1);
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Redirect r;
    unsigned slot = 0, port = 0;
    auto port_text = addr.substr(colon + 1);
    auto [p1, e1] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
    auto [p2, e2] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (e1 != std::errc() || e2 != std::errc() || slot >= SLOT_COUNT || port == 0 || port > 65535) return std::nullopt;
    r.slot = static_cast<std::uint16_t>(slot);
    r.port = static_cast<std::uint16_t>(port);
    r.host = std::string(addr.substr(0, colon));
    if (r.host.size() >= 2 && r.host.front() == '[' && r.host.back() == ']')
        r.host = r.host.substr(1, r.host.size() - 2);
    if (r.host.empty()) r.host = replying_host;
    return r;
}

// A command, or a whole MULTI ... EXEC run, that is routed and retried as one.
struct Unit {
    std::size_t first = 0;  // index into the caller's commands
    std::size_t count = 0;
    std::optional<std::uint16_t> slot;
    bool transaction = false;
    bool done = false;
    std::uint16_t ask_node = NO_NODE;  // send once to this node after ASKING
    bool asked = false;
};

// The pending units bound for one node in a round, sent in one round trip.
struct Batch {
    std::uint16_t node = 0;
    std::vector<std::size_t> units;  // indexes into the call's units, in the callers' order
};

// One batch's commands as written, with the offset of each unit's first reply.
struct Outgoing {
    std::vector<Command> commands;
    std::vector<std::size_t> offsets;
    bool sent = false;  // written, its replies not read yet
};

// What one round of sending leaves for the next.
struct Round {
    int index = 0;
    bool refresh_needed = false;
    bool backoff = false;
    std::vector<Redirect> moved;           // MOVED answers, applied again over a refreshed map
    std::optional<Error> transport_error;  // the round's last connection failure
    bool last() const { return index + 1 == MAX_ROUNDS; }
};

}  // namespace

std::optional<std::string_view> command_key(const Command& command) {
    if (command.size() < 2) return std::nullopt;
    const std::string& name = command[0];
    static constexpr std::string_view KEYLESS[] = {
        "MULTI",     "EXEC",  "DISCARD", "PING",      "ECHO",    "INFO",   "TIME",     "CLUSTER", "ASKING", "READONLY",
        "READWRITE", "HELLO", "AUTH",    "SELECT",    "COMMAND", "SCRIPT", "FUNCTION", "CONFIG",  "DBSIZE", "FLUSHALL",
        "FLUSHDB",   "KEYS",  "SCAN",    "RANDOMKEY", "WAIT",    "CLIENT", "MEMORY",   "LATENCY"};
    for (auto k : KEYLESS)
        if (iequals(name, k)) return std::nullopt;
    if (iequals(name, "EVAL") || iequals(name, "EVALSHA") || iequals(name, "EVAL_RO") || iequals(name, "EVALSHA_RO") ||
        iequals(name, "FCALL") || iequals(name, "FCALL_RO")) {
        if (command.size() < 4 || command[2] == "0") return std::nullopt;
        return std::string_view(command[3]);
    }
    return std::string_view(command[1]);
}

struct ClusterConnection::Impl {
    struct Node {
        Endpoint endpoint;
        std::unique_ptr<Connection> connection;
        bool timed_out = false;  // its last connection attempt or round trip ran out of time
    };

    asio::any_io_executor executor;
    std::vector<Endpoint> seeds;
    Timeouts timeouts;
    std::vector<Node> nodes;
    std::vector<std::uint16_t> slots = std::vector<std::uint16_t>(SLOT_COUNT, NO_NODE);

    std::uint16_t node_index(const std::string& host, std::uint16_t port) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].endpoint.host == host && nodes[i].endpoint.port == port) return static_cast<std::uint16_t>(i);
        Endpoint e = seeds.front();
        e.host = host;
        e.port = port;
        e.db = 0;  // a cluster has only database 0
        nodes.push_back(Node{std::move(e), nullptr, false});
        return static_cast<std::uint16_t>(nodes.size() - 1);
    }

    // The replies read before a failure stay in `got`.
    asio::awaitable<Result<void>> exec_on(std::uint16_t node, std::span<const Command> commands,
                                          std::vector<resp::Value>& got) {
        if (!nodes.at(node).connection)
            nodes.at(node).connection = Connection::unconnected(executor, nodes.at(node).endpoint, timeouts);
        auto done = co_await nodes.at(node).connection->exec_into(commands, got);
        nodes.at(node).timed_out = !done && nodes.at(node).connection->timed_out();
        co_return done;
    }

    Result<void> apply_slots(const resp::Value& reply, const std::string& asked_host) {
        if (reply.is_error()) return Error(fmt::format("CLUSTER SLOTS failed: {}", reply.text));
        if (reply.type != resp::Type::array) return Error("CLUSTER SLOTS: unexpected reply " + resp::describe(reply));
        std::vector<std::uint16_t> fresh(SLOT_COUNT, NO_NODE);
        for (const auto& range : reply.elements) {
            if (range.elements.size() < 3 || range.elements[0].type != resp::Type::integer ||
                range.elements[1].type != resp::Type::integer || range.elements[2].elements.size() < 2 ||
                range.elements[2].elements[1].type != resp::Type::integer)
                return Error("CLUSTER SLOTS: malformed range " + resp::describe(range));
            std::int64_t from = range.elements[0].integer, to = range.elements[1].integer;
            std::int64_t port = range.elements[2].elements[1].integer;
            if (from < 0 || to >= SLOT_COUNT || from > to || port <= 0 || port > 65535)
                return Error("CLUSTER SLOTS: range out of bounds " + resp::describe(range));
            std::string host = range.elements[2].elements[0].text;
            if (host.empty() || host == "?") host = asked_host;
            auto idx = node_index(host, static_cast<std::uint16_t>(port));
            std::fill(fresh.begin() + from, fresh.begin() + to + 1, idx);
        }
        slots = std::move(fresh);
        return {};
    }

    // Asks `first` (the node a redirect named: it has taken the slot over, so its map is at
    // least that new), then the known nodes, then the initial ones, until one returns the
    // slot map. Nodes whose last attempt ran out of time are asked last, so a dead node costs
    // a time-out only when no other node answers.
    asio::awaitable<Result<void>> refresh(std::optional<std::uint16_t> first = std::nullopt) {
        std::vector<std::uint16_t> candidates;
        auto add = [&](std::uint16_t idx) {
            if (std::find(candidates.begin(), candidates.end(), idx) == candidates.end()) candidates.push_back(idx);
        };
        if (first) add(*first);
        for (std::size_t i = 0; i < nodes.size(); ++i) add(static_cast<std::uint16_t>(i));
        for (const auto& s : seeds) add(node_index(s.host, s.port));
        std::stable_partition(candidates.begin(), candidates.end(),
                              [&](std::uint16_t i) { return !nodes[i].timed_out; });
        Error last("no cluster node to ask");
        for (auto idx : candidates) {
            std::string host = nodes.at(idx).endpoint.host;
            std::uint16_t port = nodes.at(idx).endpoint.port;
            Command cmd{"CLUSTER", "SLOTS"};
            std::vector<resp::Value> replies;
            auto done = co_await exec_on(idx, std::span<const Command>(&cmd, 1), replies);
            if (!done) {
                last = std::move(done).error();
                continue;
            }
            auto ok = apply_slots(replies.at(0), host);
            if (ok) {
                LOG_DEBUG(LOG, "cluster slot map read from {}:{} ({} nodes)", host, port, nodes.size());
                co_return Result<void>();
            }
            last = std::move(ok).error();
        }
        co_return last.context("cannot read the Redis cluster slot map");
    }

    std::uint16_t route(const Unit& u) const {
        if (u.ask_node != NO_NODE) return u.ask_node;
        if (u.slot && slots[*u.slot] != NO_NODE) return slots[*u.slot];
        // Keyless commands (and slots no node claims yet) go to the first node that serves any slot.
        for (auto s : slots)
            if (s != NO_NODE) return s;
        return 0;
    }

    static std::vector<Unit> units_of(std::span<const Command> commands) {
        std::vector<Unit> units;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            Unit u;
            u.first = i;
            u.count = 1;
            if (!commands[i].empty() && iequals(commands[i][0], "MULTI")) {
                u.transaction = true;
                while (i + 1 < commands.size()) {
                    ++i;
                    ++u.count;
                    if (!commands[i].empty() && (iequals(commands[i][0], "EXEC") || iequals(commands[i][0], "DISCARD")))
                        break;
                }
            }
            for (std::size_t k = u.first; k < u.first + u.count && !u.slot; ++k)
                if (auto key = command_key(commands[k])) u.slot = key_slot(*key);
            units.push_back(u);
        }
        return units;
    }

    // A lost connection re-sends only the units none of whose replies were read: a unit whose
    // replies all arrived ran and is answered, one cut off halfway (a transaction) may have run
    // and fails. A time-out fails the call: the node is not waited for again in this call.
    asio::awaitable<Result<std::vector<resp::Value>>> exec(std::span<const Command> commands) {
        std::vector<resp::Value> replies(commands.size());
        auto units = units_of(commands);
        Round round;
        for (int index = 0; index < MAX_ROUNDS; ++index) {
            round = Round{};
            round.index = index;
            auto batches = plan(units);
            if (batches.empty()) co_return replies;
            if (auto failed = co_await exchange(batches, commands, units, replies, round)) co_return std::move(*failed);
            if (std::all_of(units.begin(), units.end(), [](const Unit& u) { return u.done; })) co_return replies;
            co_await prepare_next_round(round);
        }
        if (round.transport_error) co_return round.transport_error->context("Redis cluster request failed");
        co_return Error("Redis cluster request failed: too many redirections");
    }

    // One round: every node's batch is written before any reply is awaited, so the round costs
    // one round-trip time however many nodes it touches. The replies are then read node after
    // node (the later nodes' have mostly arrived meanwhile) and placed by command index.
    asio::awaitable<std::optional<Error>> exchange(const std::vector<Batch>& batches, std::span<const Command> commands,
                                                   std::vector<Unit>& units, std::vector<resp::Value>& replies,
                                                   Round& round) {
        std::vector<Outgoing> outgoing(batches.size());
        for (std::size_t b = 0; b < batches.size(); ++b) {
            outgoing[b].offsets = batch_commands(batches[b], commands, units, outgoing[b].commands);
            auto sent = co_await send(batches[b].node, outgoing[b].commands);
            outgoing[b].sent = sent.ok();
            if (sent.ok()) continue;
            if (auto failed = after_failure(batches[b].node, std::move(sent).error(), round)) {
                co_await give_up_on_time_out(batches, outgoing);
                co_return failed;
            }
        }
        for (std::size_t b = 0; b < batches.size(); ++b) {
            std::vector<resp::Value> got;  // stays empty for a batch that was not sent
            if (outgoing[b].sent) {
                outgoing[b].sent = false;
                auto received = co_await receive(batches[b].node, got);
                if (!received) {
                    if (auto failed = after_failure(batches[b].node, std::move(received).error(), round)) {
                        co_await give_up_on_time_out(batches, outgoing);
                        co_return failed;
                    }
                }
            }
            if (auto failed = take_replies(batches[b], outgoing[b].offsets, got, units, replies, round)) {
                drop_unread(batches, outgoing);
                co_return failed;
            }
        }
        co_return std::nullopt;
    }

    // The pending units grouped by the node they go to: nodes in the order they first come up, the
    // callers' order within each node.
    std::vector<Batch> plan(const std::vector<Unit>& units) const {
        std::vector<Batch> batches;
        for (std::size_t u = 0; u < units.size(); ++u) {
            if (units[u].done) continue;
            auto node = route(units[u]);
            auto it = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.node == node; });
            if (it == batches.end()) it = batches.insert(batches.end(), Batch{node, {}});
            it->units.push_back(u);
        }
        return batches;
    }

    // The commands of one node's round trip (ASKING before a unit sent after an ASK answer) into
    // `sent`; returns the offset of each unit's first reply.
    static std::vector<std::size_t> batch_commands(const Batch& batch, std::span<const Command> commands,
                                                   const std::vector<Unit>& units, std::vector<Command>& sent) {
        std::vector<std::size_t> offsets;
        for (auto u : batch.units) {
            const Unit& unit = units[u];
            if (unit.ask_node != NO_NODE) sent.push_back({"ASKING"});
            offsets.push_back(sent.size());
            for (std::size_t k = 0; k < unit.count; ++k) sent.push_back(commands[unit.first + k]);
        }
        return offsets;
    }

    asio::awaitable<Result<void>> send(std::uint16_t node, std::span<const Command> sent) {
        auto& connection = nodes.at(node).connection;
        if (!connection) connection = Connection::unconnected(executor, nodes.at(node).endpoint, timeouts);
        auto done = co_await connection->send(sent);
        nodes.at(node).timed_out = !done && connection->timed_out();
        co_return done;
    }

    // The replies read before a failure stay in `got`.
    asio::awaitable<Result<void>> receive(std::uint16_t node, std::vector<resp::Value>& got) {
        auto done = co_await nodes.at(node).connection->receive(got);
        nodes.at(node).timed_out = !done && nodes.at(node).connection->timed_out();
        co_return done;
    }

    // A time-out ends the call (the error returned); another connection failure is kept in `round`
    // and the slot map read again.
    std::optional<Error> after_failure(std::uint16_t node, Error error, Round& round) {
        if (nodes.at(node).timed_out) return error.context("Redis cluster request failed");
        // The node may have failed over: read the map again and retry what was bound for it.
        LOG_DEBUG(LOG, "cluster node {} failed: {}", nodes.at(node).endpoint.address(), error.chain());
        round.transport_error = std::move(error);
        round.refresh_needed = true;
        return std::nullopt;
    }

    // A call that ends early leaves the replies of the other nodes unread: their connections are
    // dropped, and connect again on their next use.
    void drop_unread(const std::vector<Batch>& batches, std::vector<Outgoing>& outgoing) {
        for (std::size_t b = 0; b < batches.size(); ++b) {
            if (!outgoing[b].sent) continue;
            nodes.at(batches[b].node).connection->abandon();
            outgoing[b].sent = false;
        }
    }

    // The node that ran out of time may be gone for good (failed over while black-holed): the
    // next call must not be sent to it again by an old map.
    asio::awaitable<void> give_up_on_time_out(const std::vector<Batch>& batches, std::vector<Outgoing>& outgoing) {
        drop_unread(batches, outgoing);
        if (auto ok = co_await refresh(); !ok) LOG_DEBUG(LOG, "{}", ok.error().chain());
    }

    // Hands each unit its replies, or leaves it to be sent again (never answered, or redirected).
    // A transaction cut off halfway ends the call: it may have run.
    std::optional<Error> take_replies(const Batch& batch, std::span<const std::size_t> offsets,
                                      std::vector<resp::Value>& got, std::vector<Unit>& units,
                                      std::vector<resp::Value>& replies, Round& round) {
        for (std::size_t i = 0; i < batch.units.size(); ++i) {
            Unit& unit = units[batch.units[i]];
            const std::size_t off = offsets[i];
            bool was_ask = unit.ask_node != NO_NODE;
            unit.ask_node = NO_NODE;
            if (off + unit.count > got.size()) {
                if (off < got.size())
                    return round.transport_error->context(
                        "Redis cluster request failed: a transaction was cut off, its outcome is unknown");
                continue;  // never answered: sent again
            }
            std::span<resp::Value> mine(got.data() + off, unit.count);
            if (follow_redirect(unit, was_ask, mine, batch.node, round)) continue;
            for (std::size_t k = 0; k < unit.count; ++k) replies[unit.first + k] = std::move(mine[k]);
            unit.done = true;
        }
        return std::nullopt;
    }

    // Acts on the first MOVED, ASK, TRYAGAIN or CLUSTERDOWN among a unit's replies; true when the
    // unit is to be sent again. In the last round, or on a second ASK for the same unit, the
    // server's answer is the caller's.
    bool follow_redirect(Unit& unit, bool was_ask, std::span<const resp::Value> mine, std::uint16_t node,
                         Round& round) {
        auto redirect = std::find_if(mine.begin(), mine.end(), [](const resp::Value& r) {
            return starts_with_word(r, "MOVED") || starts_with_word(r, "ASK") || starts_with_word(r, "TRYAGAIN") ||
                   starts_with_word(r, "CLUSTERDOWN");
        });
        if (redirect == mine.end() || round.last() || (was_ask && unit.asked && starts_with_word(*redirect, "ASK")))
            return false;
        const std::string& host = nodes.at(node).endpoint.host;
        if (starts_with_word(*redirect, "MOVED")) {
            if (auto r = parse_redirect(redirect->text, host)) {
                slots[r->slot] = node_index(r->host, r->port);
                round.moved.push_back(std::move(*r));
            }
            round.refresh_needed = true;
            return true;
        }
        if (starts_with_word(*redirect, "ASK") && !unit.transaction && !unit.asked) {
            if (auto r = parse_redirect(redirect->text, host)) {
                unit.ask_node = node_index(r->host, r->port);
                unit.asked = true;
                return true;
            }
        }
        // TRYAGAIN, CLUSTERDOWN, or ASK inside a transaction: the migration or failover finishes
        // shortly; a transaction is re-sent whole (EXEC aborted it).
        round.backoff = true;
        return true;
    }

    // Reads the slot map again after a MOVED answer or a failed node, and waits a little (10 ms
    // doubling) after a retry answer or a failed node.
    asio::awaitable<void> prepare_next_round(const Round& round) {
        if (round.refresh_needed) {
            std::optional<std::uint16_t> first;
            if (!round.moved.empty()) first = node_index(round.moved.back().host, round.moved.back().port);
            auto ok = co_await refresh(first);
            if (!ok) LOG_DEBUG(LOG, "{}", ok.error().chain());
            // A redirect is newer than any map a lagging node may still hand out.
            for (const auto& r : round.moved) slots[r.slot] = node_index(r.host, r.port);
        }
        if (round.backoff || round.transport_error) {
            asio::steady_timer timer(executor);
            timer.expires_after(std::chrono::milliseconds(10) * (1 << std::min(round.index, 7)));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
};

ClusterConnection::ClusterConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClusterConnection::~ClusterConnection() = default;

asio::awaitable<Result<std::unique_ptr<ClusterConnection>>> ClusterConnection::open(asio::any_io_executor executor,
                                                                                    std::vector<Endpoint> seeds,
                                                                                    Timeouts timeouts) {
    if (seeds.empty()) co_return Error("no Redis cluster node given");
    for (auto& s : seeds) s.db = 0;
    auto impl = std::make_unique<Impl>();
    impl->executor = executor;
    impl->seeds = std::move(seeds);
    impl->timeouts = timeouts;
    auto ok = co_await impl->refresh();
    if (!ok) co_return std::move(ok).error();
    co_return std::unique_ptr<ClusterConnection>(new ClusterConnection(std::move(impl)));
}

asio::awaitable<Result<std::vector<resp::Value>>> ClusterConnection::exec(std::span<const Command> commands) {
    co_return co_await impl_->exec(commands);
}

}  // namespace tarnwick::redis
