// The pool over a three-node Redis Cluster: routing by slot, MOVED after the slot map changed, and
// a command sent again after its connection was cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backends.hpp"
#include "hash_checks.hpp"
#include "position_data/device_users.hpp"
#include "position_data/process.hpp"
#include "redis/connection.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/retention.hpp"
#include "redis/slot.hpp"
#include "redis/uri.hpp"
#include "run_async.hpp"

namespace tarnwick::redis {
namespace {

namespace asio = boost::asio;

using checks::cmd;
using checks::every_operation;

// Direct connections to every node, for checks and for changing the slot map.
struct Nodes {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::string> ids;

    asio::awaitable<Result<resp::Value>> on(std::size_t i, Command c) {
        auto r = co_await conns.at(i)->exec(std::span<const Command>(&c, 1));
        if (!r) co_return std::move(r).error();
        co_return checked_reply(std::move(r->at(0)));
    }

    // Index of the node that serves `slot`, as the nodes themselves say.
    asio::awaitable<std::size_t> owner(std::uint16_t slot) {
        auto map = co_await on(0, cmd("CLUSTER", "SLOTS"));
        if (!map) co_return conns.size();
        for (const auto& range : map->elements) {
            if (range.elements.at(0).integer <= slot && slot <= range.elements.at(1).integer) {
                const std::string& id = range.elements.at(2).elements.at(2).text;
                for (std::size_t i = 0; i < ids.size(); ++i)
                    if (ids[i] == id) co_return i;
            }
        }
        co_return conns.size();
    }

    asio::awaitable<std::int64_t> moved_errors(std::size_t i) {
        auto info = co_await on(i, cmd("INFO", "errorstats"));
        if (!info) co_return -1;
        auto at = info->text.find("errorstat_MOVED:count=");
        if (at == std::string::npos) co_return 0;
        co_return std::stoll(info->text.substr(at + 22));
    }

    asio::awaitable<bool> assign(std::uint16_t slot, std::size_t to) {
        for (std::size_t i = 0; i < conns.size(); ++i) {
            auto r = co_await on(i, cmd("CLUSTER", "SETSLOT", std::to_string(slot), "NODE", ids.at(to)));
            if (!r) {
                ADD_FAILURE() << r.error().chain();
                co_return false;
            }
        }
        co_return true;
    }
};

asio::awaitable<Result<Nodes>> connect_nodes(const std::string& uri) {
    auto endpoints = parse_uri(uri);
    if (!endpoints) co_return std::move(endpoints).error();
    Nodes nodes;
    for (auto& e : *endpoints) {
        auto c = co_await Connection::open(co_await asio::this_coro::executor, e);
        if (!c) co_return std::move(c).error();
        nodes.conns.push_back(std::move(*c));
        auto id = co_await nodes.on(nodes.conns.size() - 1, cmd("CLUSTER", "MYID"));
        if (!id) co_return std::move(id).error();
        nodes.ids.push_back(id->text);
    }
    co_return nodes;
}

// A forwarder in front of every node of the cluster that stands in for the nodes' addresses: the
// slot maps it passes on name its own ports.
// Armed with a text, it lets the next command that holds the text through to the node and, when
// the node's reply comes, cuts the connection instead of passing the reply on: the command ran,
// and the client never learns it.
// With a reply delay, it holds every reply back that long and counts the client's waits: a wait
// begins when a command arrives while no connection awaits a reply, and lasts until every
// connection that sent commands got a reply. Commands sent to several nodes before any reply
// came make one wait; a command sent only after a reply came makes another. So the waits are the
// round-trip times a client spent, whatever the speed of the machine the test runs on.
class ClusterProxy {
public:
    explicit ClusterProxy(const std::vector<std::uint16_t>& node_ports,
                          std::chrono::milliseconds reply_delay = std::chrono::milliseconds(0))
        : reply_delay_(reply_delay) {
        for (auto node : node_ports) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                throw std::runtime_error("proxy: cannot listen");
            links_.push_back(Link{fd, ntohs(addr.sin_port), node});
        }
        for (std::size_t i = 0; i < links_.size(); ++i) threads_.emplace_back([this, i] { accept_loop(i); });
    }

    ~ClusterProxy() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& t : connections) t.join();
        for (auto& l : links_) ::close(l.listener);
    }

    std::string uri() const {
        std::string out;
        for (const auto& l : links_) out += (out.empty() ? "" : ",") + fmt::format("redis://127.0.0.1:{}", l.port);
        return out;
    }

    void cut_after(std::string text) {
        std::lock_guard lock(mutex_);
        armed_ = std::move(text);
    }

    int cuts() const { return cuts_.load(); }

    int waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Link {
        int listener;
        std::uint16_t port;
        std::uint16_t node;
    };

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void accept_loop(std::size_t i) {
        while (!stop_) {
            pollfd p{links_[i].listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(links_[i].listener, nullptr, nullptr);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(links_[i].node);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    // Node ports in the slot map become the proxy's; a reply goes on only up to its last line end,
    // so a port is never split between two reads.
    std::string rewritten(std::string& pending) const {
        auto end = pending.rfind("\r\n");
        if (end == std::string::npos) return {};
        std::string out = pending.substr(0, end + 2);
        pending.erase(0, end + 2);
        for (const auto& l : links_) {
            const std::string from = fmt::format(":{}\r\n", l.node), to = fmt::format(":{}\r\n", l.port);
            for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
                out.replace(at, from.size(), to);
        }
        return out;
    }

    // Under the mutex: the connection's client sent commands / got a reply.
    void commands_sent(bool& awaiting) {
        if (awaiting) return;
        awaiting = true;
        if (awaiting_connections_++ == 0) ++waits_;
    }
    void reply_passed(bool& awaiting) {
        if (!awaiting) return;
        awaiting = false;
        --awaiting_connections_;
    }

    void pump(int client, int server) {
        std::string pending;
        std::deque<std::pair<Clock::time_point, std::string>> held;  // replies not yet due
        bool cut_on_reply = false;
        bool awaiting = false;
        char buf[16384];
        while (!stop_) {
            int timeout = 50;
            if (!held.empty()) {
                auto due = std::chrono::ceil<std::chrono::milliseconds>(held.front().first - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(due, 0, 50));
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            int ready = ::poll(p, 2, timeout);
            if (!held.empty() && held.front().first <= Clock::now()) {
                {
                    std::lock_guard lock(mutex_);
                    reply_passed(awaiting);
                }
                if (!send_all(client, held.front().second)) break;
                held.pop_front();
            }
            if (ready <= 0) continue;
            if (p[0].revents) {
                auto n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                std::string_view got(buf, static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(mutex_);
                    commands_sent(awaiting);
                    if (!armed_.empty() && got.find(armed_) != std::string_view::npos) {
                        armed_.clear();
                        cut_on_reply = true;
                    }
                }
                if (!send_all(server, got)) break;
            }
            if (p[1].revents) {
                auto n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (cut_on_reply) {
                    ++cuts_;
                    break;
                }
                pending.append(buf, static_cast<std::size_t>(n));
                std::string reply = rewritten(pending);
                if (reply.empty()) continue;
                if (reply_delay_.count() > 0) {
                    held.emplace_back(Clock::now() + reply_delay_, std::move(reply));
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    reply_passed(awaiting);
                }
                if (!send_all(client, reply)) break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            reply_passed(awaiting);
        }
        ::close(client);
        ::close(server);
    }

    std::chrono::milliseconds reply_delay_;
    std::vector<Link> links_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cuts_{0};
    std::mutex mutex_;
    std::string armed_;
    int awaiting_connections_ = 0;  // under mutex_
    int waits_ = 0;                 // under mutex_
    std::vector<std::thread> threads_;
    std::vector<std::thread> connections_;
};

TEST(RedisCluster, EveryOperationAndPipelinesAcrossNodes) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_CLUSTER_URI", uri);
    std::unique_ptr<Pool> pool_holder;
    runner.run([&]() -> asio::awaitable<void> {
        auto nodes = co_await connect_nodes(uri);
        CO_ASSERT_TRUE(nodes.ok());
        // The rule hash of the default prefix is not served by the first node of the URI, so
        // the client must route; the test's own prefix is chosen to be in the same situation
        // (the shared cluster's real keys belong to other tests).
        std::size_t alarm_owner = co_await nodes->owner(key_slot("tarnwick:alarm"));
        EXPECT_NE(alarm_owner, 0u);
        EXPECT_LT(alarm_owner, 3u);
        std::string prefix;
        for (int i = 0; i < 20 && prefix.empty(); ++i) {
            std::string candidate = "it-cluster-" + std::to_string(i);
            if (co_await nodes->owner(key_slot(candidate + ":alarm")) != 0u) prefix = candidate;
        }
        CO_ASSERT_FALSE(prefix.empty());
        pool_holder = std::make_unique<Pool>(uri, prefix);
        Pool& pool = *pool_holder;

        auto conn = co_await pool.get_connection();
        CO_ASSERT_TRUE(conn.ok());
        co_await every_operation(*conn, "alarm");
        co_await every_operation(*conn, "cache");

        // One pipeline whose keys live on different nodes: replies still come back in order.
        std::vector<Command> batch;
        std::map<std::size_t, int> per_node;
        for (int i = 0; i < 12; ++i) {
            std::string name = "pipe" + std::to_string(i);
            per_node[co_await nodes->owner(key_slot(conn->key(name)))]++;
            batch.push_back(hset_command(*conn, name, "f", std::to_string(i)));
            batch.push_back(hget_command(*conn, name, "f"));
        }
        EXPECT_EQ(per_node.size(), 3u);
        auto replies = co_await pipeline(*conn, batch);
        CO_ASSERT_TRUE(replies.ok());
        CO_ASSERT_EQ(replies->size(), 24u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(from_reply<OptText>((*replies)[2 * i + 1])->value_or("?"), std::to_string(i));
        for (int i = 0; i < 12; ++i) (void)co_await del(*conn, "pipe" + std::to_string(i));

        // No SELECT in cluster mode: a database number in the URI is not sent.
        auto c = co_await run_command(*conn, cmd("CLUSTER", "INFO"));
        CO_ASSERT_TRUE(c.ok());
        EXPECT_NE(c->text.find("cluster_state:ok"), std::string::npos);
    });
}

TEST(RedisCluster, MovedSlotIsFollowedByEveryOperation) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_CLUSTER_URI", uri);
    Pool pool(uri, "it-moved");
    runner.run([&]() -> asio::awaitable<void> {
        auto nodes = co_await connect_nodes(uri);
        CO_ASSERT_TRUE(nodes.ok());
        auto conn = co_await pool.get_connection();  // reads the slot map now
        CO_ASSERT_TRUE(conn.ok());
        CO_ASSERT_TRUE((co_await del(*conn, "alarm")).ok());
        std::uint16_t slot = key_slot(conn->key("alarm"));
        std::uint16_t tagged_slot = key_slot(retention_key(conn->key("alarm")));
        CO_ASSERT_EQ(slot, tagged_slot);
        std::size_t from = co_await nodes->owner(slot);
        CO_ASSERT_TRUE(from < 3u);
        std::size_t to = (from + 1) % 3;
        // Only an empty slot may change hands this simply.
        auto keys = co_await nodes->on(from, cmd("CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)));
        CO_ASSERT_TRUE(keys.ok());
        CO_ASSERT_EQ(keys->integer, 0);
        CO_ASSERT_TRUE(co_await nodes->assign(slot, to));

        std::int64_t moved_before = co_await nodes->moved_errors(from);
        co_await every_operation(*conn, "alarm");
        EXPECT_GT(co_await nodes->moved_errors(from), moved_before);
        EXPECT_EQ(co_await nodes->owner(slot), to);

        (void)co_await nodes->on(to, cmd("DEL", retention_key(conn->key("alarm"))));
        (void)co_await nodes->on(to, cmd("DEL", window_token_key(conn->key("alarm"), "n")));
        EXPECT_TRUE(co_await nodes->assign(slot, from));
    });
}

// The ports of the cluster's nodes in a cluster URI; none when it does not read.
std::vector<std::uint16_t> node_ports(const std::string& uri) {
    std::vector<std::uint16_t> ports;
    auto endpoints = parse_uri(uri);
    if (endpoints.ok())
        for (const auto& e : *endpoints) ports.push_back(e.port);
    return ports;
}

TEST(RedisCluster, WindowWriteSentAgainAfterACutConnectionIsItsOwnEvent) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_CLUSTER_URI", uri);
    const std::vector<std::uint16_t> ports = node_ports(uri);
    ASSERT_FALSE(ports.empty());
    ClusterProxy proxy(ports);
    Pool pool(proxy.uri(), fmt::format("it-window-cut-{}", ::getpid()));
    runner.run([&]() -> asio::awaitable<void> {
        const std::string name = "alarm_time_window";
        const std::int64_t t = 1'700'000'000'000;
        CO_ASSERT_TRUE((co_await del(pool, name)).ok());
        // The node knows the script from here on: the reply cut below is the write's own.
        CO_ASSERT_TRUE((co_await hset_unless_within(pool, name, "warm:1", t, 60000)).ok());

        proxy.cut_after("sos:20241");
        auto opened = co_await hset_unless_within(pool, name, "sos:20241", t, 60000);
        EXPECT_EQ(proxy.cuts(), 1);
        CO_ASSERT_TRUE(opened.ok());
        EXPECT_TRUE(*opened) << "the write sent again found its own: the alarm is published";
        auto stored = co_await hget_i64(pool, name, "sos:20241");
        CO_ASSERT_TRUE(stored.ok());
        EXPECT_EQ(*stored, std::optional<std::int64_t>(t));

        // Any other event of the rule and device is a repeat inside the window, also one of the
        // same millisecond: it is another call.
        for (std::int64_t ts : {t, t + 1}) {
            auto again = co_await hset_unless_within(pool, name, "sos:20241", ts, 60000);
            CO_ASSERT_TRUE(again.ok());
            EXPECT_FALSE(*again) << ts - t;
        }
        CO_ASSERT_TRUE((co_await del(pool, name)).ok());
    });
}

// Every prefix the setting takes, odd braces included: each hash and its companion set share a
// slot as the cluster itself computes it, so every operation, the start-up sweep (whose earlier
// set may lie on another node) and the sweep before a whole-hash read work.
TEST(RedisCluster, EveryPrefixKeepsTheCompanionInTheHashSlot) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_CLUSTER_URI", uri);
    const std::string base = test::unique_name("it-prefix");
    const std::vector<std::string> prefixes{base, "{" + base + "}", base + "}7", "a{" + base, "a{}" + base};
    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::milliseconds(300);
    for (const auto& prefix : prefixes) {
        Pool pool(uri, prefix, settings);
        runner.run([&]() -> asio::awaitable<void> {
            auto conn = co_await pool.get_connection();
            CO_ASSERT_TRUE(conn.ok());
            for (std::string name : {"cache", "alarm", "alarm_time_window", "alarm_fence_leave"}) {
                const std::string key = conn->key(name);
                auto slot = co_await run_command(*conn, cmd("CLUSTER", "KEYSLOT", key));
                CO_ASSERT_TRUE(slot.ok());
                EXPECT_EQ(slot->integer, key_slot(key)) << key;
                for (const std::string& companion : {retention_key(key), window_token_key(key, "{r}:7")}) {
                    EXPECT_TRUE(companion.starts_with(prefix + ":")) << companion;
                    auto companion_slot = co_await run_command(*conn, cmd("CLUSTER", "KEYSLOT", companion));
                    CO_ASSERT_TRUE(companion_slot.ok());
                    EXPECT_EQ(slot->integer, companion_slot->integer) << key << " and " << companion;
                }
            }
            co_await every_operation(*conn, "cache");
            co_await every_operation(*conn, "alarm_fence_leave");
            co_await checks::due_field_is_not_read(pool);
            co_await checks::start_up_sweep(pool);
        });
    }
}

// A name from `stem` whose key (as `key_of` makes it) the node `node` serves.
asio::awaitable<std::string> name_on_node(Nodes& nodes, std::size_t node, const std::string& stem,
                                          const std::function<std::string(const std::string&)>& key_of) {
    for (int i = 0; i < 200; ++i) {
        std::string name = fmt::format("{}-{}", stem, i);
        if (co_await nodes.owner(key_slot(key_of(name))) == node) co_return name;
    }
    co_return std::string();
}

PositionData report_of(std::uint64_t mac, std::int64_t ts) {
    PositionData r;
    r.mac = mac;
    r.ts = ts;
    r.located_by = 1;
    r.battery = 90;
    r.area = 1;
    r.fence = 1;
    r.latitude = 31.0;
    r.longitude = 121.0;
    r.custom_data = {1.0f};
    return r;
}

// The round-trip times of one report's state update when the binding, the user and the cache hash
// each sit on another node: the commands of one pipeline go to all their nodes at once, so a
// known device costs 2 as on a single server. Every reply is held back 50 ms by the proxy, so
// commands sent one node after the other would show up as waits of their own.
TEST(RedisCluster, ReportRoundTripsAreThoseOfASingleServer) {
    test::Runner runner;
    std::string uri;
    TWC_REQUIRE_BACKEND("TWC_TEST_REDIS_CLUSTER_URI", uri);
    const std::vector<std::uint16_t> ports = node_ports(uri);
    ASSERT_FALSE(ports.empty());
    ClusterProxy proxy(ports, std::chrono::milliseconds(50));
    std::string binding, user, prefix;
    runner.run([&]() -> asio::awaitable<void> {
        auto nodes = co_await connect_nodes(uri);
        CO_ASSERT_TRUE(nodes.ok());
        const std::string stem = test::unique_name("it-trips");
        auto same = [](const std::string& name) { return name; };
        binding = co_await name_on_node(*nodes, 0, stem + "-binding", same);
        user = co_await name_on_node(*nodes, 1, stem + "-user", same);
        prefix = co_await name_on_node(*nodes, 2, stem, [](const std::string& name) { return name + ":cache"; });
        CO_ASSERT_FALSE(binding.empty() || user.empty() || prefix.empty());
        CO_ASSERT_TRUE((co_await nodes->on(1, cmd("HSET", user, "u1", R"({"group":"g1"})", "u2", R"({"group":"g2"})"))).ok());
    });
    ASSERT_FALSE(binding.empty() || user.empty() || prefix.empty());

    PoolSettings settings;
    settings.retention_sweep_interval = std::chrono::hours(1);  // no sweep in the middle of a count
    Pool pool(proxy.uri(), prefix, settings);
    DeviceUsers users;
    StateStores stores{&pool, binding, user, nullptr, &users};
    struct Case {
        const char* name;
        std::optional<std::string> bound;  // the binding before the report; nothing: removed
        int trips;
        bool ok;
    };
    const Case cases[] = {
        {"first report", "u1", 3, true},
        {"known device", "u1", 2, true},
        {"known device again", "u1", 2, true},
        {"rebound", "u2", 3, true},
        {"rebound, then known", "u2", 2, true},
        {"binding removed", std::nullopt, 1, false},
        {"bound again", "u1", 3, true},
    };
    runner.run([&]() -> asio::awaitable<void> {
        auto nodes = co_await connect_nodes(uri);
        CO_ASSERT_TRUE(nodes.ok());
        // Another device first: the connections, the server's features and the write's script are
        // then in place, and every case counts the waits of its report alone.
        CO_ASSERT_TRUE((co_await nodes->on(0, cmd("HSET", binding, "9003", "u1"))).ok());
        auto warm = co_await update_device_state(stores, report_of(9003, 1'700'000'000'000));
        CO_ASSERT_TRUE(warm.ok());
        std::int64_t ts = 1'700'000'000'000;
        for (const auto& c : cases) {
            auto bind = c.bound ? cmd("HSET", binding, "9002", *c.bound) : cmd("HDEL", binding, "9002");
            CO_ASSERT_TRUE((co_await nodes->on(0, bind)).ok());
            const int before = proxy.waits();
            auto r = co_await update_device_state(stores, report_of(9002, ++ts));
            EXPECT_EQ(proxy.waits() - before, c.trips) << c.name;
            EXPECT_EQ(r.ok(), c.ok) << c.name;
        }
        auto stored = co_await nodes->on(2, cmd("HGET", prefix + ":cache", "9002"));
        CO_ASSERT_TRUE(stored.ok());
        EXPECT_NE(stored->text.find(fmt::format("\"ts\":{}", ts)), std::string::npos) << stored->text;
        (void)co_await nodes->on(0, cmd("DEL", binding));
        (void)co_await nodes->on(1, cmd("DEL", user));
        (void)co_await nodes->on(2, cmd("DEL", prefix + ":cache", retention_key(prefix + ":cache")));
    });
}

}  // namespace
}  // namespace tarnwick::redis
