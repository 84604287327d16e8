// Cluster redirections, misbehaving servers and feature detection, played by a tiny scripted RESP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/resp.hpp"
#include "redis/slot.hpp"
#include "run_async.hpp"

namespace tarnwick::redis {
namespace {

namespace asio = boost::asio;

// Answers each command with what `script` returns: raw RESP bytes, "" for no answer at all,
// or "CLOSE" followed by bytes to send before dropping the connection.
class FakeServer {
public:
    using Script = std::function<std::string(const std::vector<std::string>& args, int connection)>;

    // Binds to the loopback address with port zero so the kernel picks a free port, then reads
    // that port back with getsockname. The accept thread starts last, so port_ and listen_fd_ are
    // already set when it reads them.
    explicit FakeServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // SO_REUSEADDR has to be set before bind for it to take effect.
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // sin_port is still zero here, so bind takes any free port; up to 16 pending connections
        // may queue.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("fake server cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // getsockname filled in the assigned port in network byte order; ntohs turns it into a
        // host number.
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Joining every thread here is needed because destroying a joinable std::thread calls
    // std::terminate.
    ~FakeServer() { stop(); }

    // Order matters. Closing the listening socket makes accept fail, which ends the acceptor.
    // Joining the acceptor ensures no new serving thread can be added. Then each client socket is
    // shut down, so a recv that is blocked returns zero and its serving thread ends.
    void stop() {
        // exchange returns the previous value, so a second call (for example the destructor after
        // a test already called stop) returns at once.
        if (stopped_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        acceptor_.join();
        // The threads are moved out under the lock but joined outside it. A serving thread still
        // needs mutex_ to record a command, so joining while holding the lock could deadlock.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // shutdown, not close, wakes the serving threads without freeing descriptors they
            // still use.
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            threads = std::move(threads_);
        }
        for (auto& t : threads) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::string uri() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy taken under the lock, so the caller can inspect it while serving threads keep
    // appending. Entries are the command's arguments joined by single spaces, such as "HGET p:h
    // f", in arrival order across all connections.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // n numbers connections in accept order from 0 and reaches the script as `connection`. Scripts
    // use it to treat the first socket differently, for example to stall only on connection 0.
    void accept_loop() {
        for (int n = 0;; ++n) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            // accept fails once stop() has shut down and closed the listening socket, which ends
            // the loop.
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            // A connection accepted just as stop() began is closed here, because stop() may
            // already have copied the thread list and would never join a thread added now.
            if (stopped_) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
            threads_.emplace_back([this, fd, n] { serve(fd, n); });
        }
    }

    // Reads bytes, feeds them to the parser and handles every complete command they hold. A
    // pipeline may deliver several commands in one recv. Ends when the peer closes, recv fails, or
    // the script asks for CLOSE.
    void serve(int fd, int connection) {
        resp::Parser parser;
        char buf[4096];
        for (;;) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            // recv returns zero when the peer closes or after stop()'s shutdown, and a negative
            // value on error.
            if (got <= 0) break;
            parser.feed(std::string_view(buf, static_cast<std::size_t>(got)));
            bool close_now = false;
            // Drains every complete command already buffered. A partial command stays in the
            // parser until the next recv adds the rest.
            for (;;) {
                auto v = parser.next();
                // Stops when next() is not ok or yields no value, that is, when no further
                // complete command is available.
                if (!v.ok() || !v->has_value()) break;
                std::vector<std::string> args;
                for (auto& e : (*v)->elements) args.push_back(e.text);
                std::string joined;
                // For example {"HGET","p:h","f"} becomes "HGET p:h f". It is recorded before the
                // script runs, so commands that are never answered are counted too.
                for (auto& a : args) joined += (joined.empty() ? "" : " ") + a;
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(joined);
                }
                // The script runs on this connection's own thread, so a script that sleeps delays
                // only this socket.
                std::string reply = script_(args, connection);
                // rfind with position 0 is a prefix test. For "CLOSE$10\r\nabc", the offset of 5
                // skips the word CLOSE and sends "$10\r\nabc" before the socket is dropped. Any
                // commands still buffered behind this one are never recorded or answered.
                if (reply.rfind("CLOSE", 0) == 0) {
                    ::send(fd, reply.data() + 5, reply.size() - 5, MSG_NOSIGNAL);
                    close_now = true;
                    break;
                }
                // An empty reply sends nothing and leaves the socket open, so the client keeps
                // waiting.
                if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            if (close_now) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because stop() sets it on one thread while the acceptor thread reads it.
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    // Guards fds_, threads_ and received_, which the acceptor, the serving threads and the test
    // thread all touch.
    std::mutex mutex_;
    // Kept so that stop() can shut down every client socket and unblock its recv.
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::vector<std::string> received_;
};

// A port that takes no connection: its one-place backlog is filled, so a further connect
// waits for an answer that never comes, as with a black-holed server.
class BlackHole {
public:
    // Listens with a backlog of zero and never calls accept. The filler socket connects once and
    // occupies the only queue place, so any later connect gets no answer and waits until the
    // client gives up.
    BlackHole() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 0) != 0)
            throw std::runtime_error("black hole cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The filler's connect completes because the queue still has room for it, and it stays
        // queued for the object's lifetime.
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("black hole cannot fill its backlog");
    }
    // Closing the filler frees its queue place; the listening socket is closed after it.
    ~BlackHole() {
        ::close(filler_);
        ::close(listen_fd_);
    }
    std::string uri() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    int listen_fd_ = -1;
    // Held open so that the backlog stays full.
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

std::string slots_reply(std::uint16_t port) {
    return "*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n$9\r\n127.0.0.1\r\n:" + std::to_string(port) + "\r\n$2\r\nid\r\n";
}

// Builds a RESP bulk string whose length is the byte count; for example bulk("v") is
// "$1\r\nv\r\n".
std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// Counts exact matches against received() entries such as "HGET p:h f".
int count(const std::vector<std::string>& got, const std::string& what) {
    int n = 0;
    for (const auto& g : got) n += g == what;
    return n;
}

// Suspends only the calling coroutine on a timer tied to its executor. The thread stays free, so
// other coroutines on the same single worker keep running while this one waits.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(RedisRedirect, AskIsFollowedOnceWithAskingAndLeavesTheMapAlone) {
    test::Runner runner;
    // The ports are atomic because scripts read them on server threads, while the test sets them
    // only after both servers exist. A script cannot know a server's port before that server is
    // constructed.
    std::atomic<std::uint16_t> a_port{0}, b_port{0};
    std::atomic<bool> b_bounces{false};
    // Node A owns every slot but is migrating the key's slot to B.
    FakeServer a([&](const std::vector<std::string>& args, int) -> std::string {
        // A answers CLUSTER commands with a map that gives it every slot, and answers every other
        // command with an ASK pointing at B.
        if (args.at(0) == "CLUSTER") return slots_reply(a_port);
        return "-ASK 1234 127.0.0.1:" + std::to_string(b_port) + "\r\n";
    });
    std::vector<std::string> last_on_b;
    FakeServer b([&](const std::vector<std::string>& args, int) -> std::string {
        if (args.at(0) == "ASKING") return "+OK\r\n";
        if (b_bounces) return "-ASK 1234 127.0.0.1:" + std::to_string(a_port) + "\r\n";
        return bulk("from-b");
    });
    a_port = a.port();
    b_port = b.port();
    // The URI lists A twice, comma-separated, which is the form these tests use for a cluster. The
    // prefix "p" shows up in the keys the servers see, as "p:h".
    Pool pool(a.uri() + "," + a.uri(), "p");
    runner.run([&]() -> asio::awaitable<void> {
        // Two rounds; each is expected to go to A first and then to B.
        for (int i = 0; i < 2; ++i) {
            auto v = co_await hget(pool, "h", "f");
            CO_ASSERT_TRUE(v.ok());
            EXPECT_EQ(v->value_or("?"), "from-b");
        }
        // An ASK after ASKING is not followed again: the caller gets the server's error.
        b_bounces = true;
        auto v = co_await hget(pool, "h", "f");
        CO_ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().message.rfind("ASK ", 0), 0u) << v.error().message;
    });
    // Each time A first: an ASK is a one-off, not a change of the slot map.
    EXPECT_EQ(count(a.received(), "HGET p:h f"), 3);
    EXPECT_EQ(count(b.received(), "ASKING"), 3);
    EXPECT_EQ(count(b.received(), "HGET p:h f"), 3);
}

TEST(RedisRedirect, TryAgainAndClusterDownAreRetriedABoundedNumberOfTimes) {
    test::Runner runner;
    struct Case {
        std::string error;
        int failures;  // replies with the error before the value
        bool ok;
    };
    const std::vector<Case> cases = {
        {"-TRYAGAIN Multiple keys request during rehashing of slot\r\n", 2, true},
        {"-CLUSTERDOWN The cluster is down\r\n", 3, true},
        {"-CLUSTERDOWN The cluster is down\r\n", 1000, false},
    };
    // Each case builds its own server and pool inside the loop body, so the server's threads are
    // joined before the next case starts.
    for (const auto& c : cases) {
        std::atomic<std::uint16_t> port{0};
        std::atomic<int> hgets{0};
        FakeServer node([&](const std::vector<std::string>& args, int) -> std::string {
            if (args.at(0) == "CLUSTER") return slots_reply(port);
            // The post-increment counts every HGET. With failures = 2, calls 0 and 1 get the error
            // and call 2 gets "v", so hgets ends at 3, which is failures + 1, as checked below.
            return hgets++ < c.failures ? c.error : bulk("v");
        });
        port = node.port();
        Pool pool(node.uri() + "," + node.uri(), "p");
        auto started = std::chrono::steady_clock::now();
        runner.run([&]() -> asio::awaitable<void> {
            auto v = co_await hget(pool, "h", "f");
            EXPECT_EQ(v.ok(), c.ok) << c.error;
            if (!c.ok) {
                EXPECT_NE(v.error().message.find("CLUSTERDOWN"), std::string::npos);
            }
        });
        if (c.ok) {
            EXPECT_EQ(hgets.load(), c.failures + 1);
        } else {
            // With 1000 failures the retries must give up; fewer than 20 attempts proves there is
            // a bound without fixing its exact size.
            EXPECT_LT(hgets.load(), 20);
        }
        // Covers any waits between retries: the whole case must finish within 10 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(RedisRedirect, StalledServerHoldsOnlyItsCallerAndFailsItWhenItCloses) {
    test::Runner runner;
    // Never answers anything, so even the stalled pool's first command on a new connection waits
    // forever.
    FakeServer stalled([](const std::vector<std::string>&, int) -> std::string { return ""; });
    FakeServer healthy([](const std::vector<std::string>& args, int) -> std::string {
        // A RESP3 map with one entry, proto set to 3, which is enough of a HELLO answer for the
        // resp3 pool to go on.
        if (args.at(0) == "HELLO") return "%1\r\n$5\r\nproto\r\n:3\r\n";
        return bulk("fine");
    });
    Pool stalled_pool(stalled.uri() + "?protocol=resp3", "p");
    Pool healthy_pool(healthy.uri() + "?protocol=resp3", "p");
    std::atomic<bool> stalled_done{false};
    std::string stalled_error;
    std::thread stopper;
    // The 1 passed to run matters to this test: with a single worker thread, the healthy call
    // finishing while the stalled one waits shows that the wait does not block that thread.
    runner.run(
        [&]() -> asio::awaitable<void> {
            // Detached, so the stalled call runs alongside the rest of this coroutine instead of
            // being awaited.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> {
                    auto v = co_await hget(stalled_pool, "h", "f");
                    if (!v.ok()) stalled_error = v.error().chain();
                    stalled_done = true;
                },
                asio::detached);
            // Gives the stalled call time to send its request and begin waiting.
            co_await sleep_for(std::chrono::milliseconds(200));
            // The one worker thread is free: another pool's round trip goes through meanwhile.
            auto v = co_await hget(healthy_pool, "h", "f");
            CO_ASSERT_TRUE(v.ok());
            EXPECT_EQ(v->value_or("?"), "fine");
            EXPECT_FALSE(stalled_done);
            // stop() joins the server's threads, so it runs on its own thread to keep the only
            // worker thread free to resume the stalled caller.
            stopper = std::thread([&] { stalled.stop(); });
            // Polls for up to 300 × 10 ms = 3 s for the stalled call to fail once its socket is
            // shut down.
            for (int i = 0; i < 300 && !stalled_done; ++i) co_await sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(stalled_done);
        },
        1);
    // The stopper captures stalled by reference, so it must be joined before the server goes out
    // of scope.
    stopper.join();
    EXPECT_FALSE(stalled_error.empty());
}

TEST(RedisRedirect, ReplyCutShortFailsThatCommandAndTheNextGoesOutOnANewSocket) {
    test::Runner runner;
    FakeServer cutter([&](const std::vector<std::string>& args, int connection) -> std::string {
        // The header announces a 10-byte bulk string but only "abc" follows before the socket
        // drops. Only connection 0's HGET is cut; every later connection gets a whole reply.
        if (args.at(0) == "HGET" && connection == 0) return "CLOSE$10\r\nabc";  // half a reply, then gone
        return bulk("whole");
    });
    Pool pool(cutter.uri(), "p");
    runner.run([&]() -> asio::awaitable<void> {
        auto first = co_await hget(pool, "h", "f");
        CO_ASSERT_FALSE(first.ok());
        EXPECT_NE(first.error().chain().find("closed by the server"), std::string::npos) << first.error().chain();
        auto second = co_await hget(pool, "h", "f");
        CO_ASSERT_TRUE(second.ok());
        EXPECT_EQ(second->value_or("?"), "whole");
        // Only the replacement socket is counted once the second call succeeds.
        EXPECT_EQ(pool.open_connections(), 1u);
    });
}

// A caller that gives up while its reply is still on the way must not leave that reply behind
// for the next caller of the same connection: the server here answers the abandoned command
// late, just before the next one's reply, on the socket it arrived on.
TEST(RedisRedirect, ReplyOfAnAbandonedCommandNeverReachesTheNextCaller) {
    test::Runner runner;
    struct Case {
        std::string name;
        bool cluster;
        bool pipelined;
    };
    const std::vector<Case> cases = {
        {"single server, one command", false, false},
        {"single server, pipeline", false, true},
        {"cluster, one command", true, false},
    };
    for (const auto& c : cases) {
        std::atomic<std::uint16_t> port{0};
        // -1 means no connection has stalled yet; it is set to the socket that received the
        // "first" field.
        std::atomic<int> stalled_on{-1};
        FakeServer server([&](const std::vector<std::string>& args, int connection) -> std::string {
            if (args.at(0) == "CLUSTER") return slots_reply(port);
            // args.at(2) is the hash field, as in "HGET p:h first". Its reply is held back.
            if (args.size() >= 3 && args.at(2) == "first") {
                stalled_on = connection;
                return "";
            }
            // On the stalled socket, the late reply to "first" and the reply to the next command
            // are written together. A client that read the first bulk string would hand
            // "meant-for-first" to the wrong caller.
            if (connection == stalled_on) return bulk("meant-for-first") + bulk("meant-for-second");
            return bulk("meant-for-second");
        });
        port = server.port();
        PoolSettings settings;
        // With only one connection allowed, the next call can only reuse the abandoned socket or
        // replace it, which is exactly the choice being tested.
        settings.max_connections = 1;
        Pool pool(c.cluster ? server.uri() + "," + server.uri() : server.uri(), "p", settings);
        runner.run([&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto abandoned = [&]() -> asio::awaitable<void> {
                // In the pipelined case, the answered "x" comes first: stalled_on is still -1 when
                // it arrives, so it gets a normal reply, and only "first" stalls.
                if (c.pipelined) {
                    auto conn = co_await pool.get_connection();
                    if (!conn) co_return;
                    std::vector<Command> cmds{{"HGET", "p:h", "x"}, {"HGET", "p:h", "first"}};
                    (void)co_await pipeline(*conn, cmds);
                } else {
                    (void)co_await hget(pool, "h", "first");
                }
            };
            try {
                (void)co_await (abandoned() || sleep_for(std::chrono::milliseconds(200)));
            } catch (const std::exception&) {
            }
            // If the late reply to "first" were still waiting on the socket, this call would read
            // "meant-for-first".
            auto next = co_await hget(pool, "h", "second");
            CO_ASSERT_TRUE(next.ok());
            EXPECT_EQ(next->value_or("?"), "meant-for-second") << c.name;
            EXPECT_EQ(pool.open_connections(), 1u) << c.name;
        });
    }
}

TEST(RedisRedirect, FieldLifetimeUsesTheServersFieldExpiryWhereItExists) {
    test::Runner runner;
    struct Case {
        std::string command_info;  // reply to COMMAND INFO HEXPIRE
        std::string want_write;    // first word of the write
    };
    // In the first reply, COMMAND INFO returns one entry naming hexpire, so the command exists. In
    // the second, the entry is null (*-1), so the server does not know the command.
    const std::vector<Case> cases = {
        {"*1\r\n*1\r\n$7\r\nhexpire\r\n", "HSET p:cache 5 v"},
        {"*1\r\n*-1\r\n", "EVAL"},
    };
    for (const auto& c : cases) {
        FakeServer server([&](const std::vector<std::string>& args, int) -> std::string {
            if (args.at(0) == "COMMAND") return c.command_info;
            // An array with one integer, a result for the single field named in FIELDS.
            if (args.at(0) == "HEXPIRE") return "*1\r\n:1\r\n";
            return ":1\r\n";
        });
        PoolSettings settings;
        // Long enough that no sweep falls due while the test runs, so received() holds only what
        // the writes send.
        settings.retention_sweep_interval = std::chrono::hours(1);
        Pool pool(server.uri(), "p", settings);
        runner.run([&]() -> asio::awaitable<void> {
            // The same write is done twice, which lets the test check below that detection happens
            // once per pool and not once per call.
            CO_ASSERT_TRUE((co_await hset_ex(pool, "cache", 5, "v", 604800)).ok());
            CO_ASSERT_TRUE((co_await hset_ex(pool, "cache", 5, "v", 604800)).ok());
        });
        auto got = server.received();
        EXPECT_EQ(count(got, "COMMAND INFO HEXPIRE"), 1);  // asked once per pool
        ASSERT_GE(got.size(), 2u);
        // got[0] is the COMMAND INFO query, so got[1] is the first write; it must begin with HSET
        // or EVAL depending on the case.
        EXPECT_EQ(got[1].rfind(c.want_write, 0), 0u) << got[1];
        if (c.want_write == "EVAL") {
            EXPECT_EQ(count(got, "HEXPIRE p:cache 604800 FIELDS 1 5"), 0);
            // The script gets 2 keys: the hash, and a companion key whose {p:cache} hash tag puts
            // it in the same cluster slot. These are followed by field 5, value v and the
            // lifetime.
            EXPECT_NE(got[1].find(" 2 p:cache p:cache:expiry{p:cache} 5 v 604800"), std::string::npos) << got[1];
        } else {
            // One HEXPIRE per write, covering the single field 5.
            EXPECT_EQ(count(got, "HEXPIRE p:cache 604800 FIELDS 1 5"), 2);
        }
        // No command may start with EXPIRE, so the lifetime is never set on the whole hash.
        for (const auto& g : got) EXPECT_EQ(g.rfind("EXPIRE ", 0), std::string::npos) << "whole hash expired: " << g;
    }
}

// The node a redirect names already serves the slot; the node the map is read from may still
// hand out the old map for a while (gossip lag during a resharding or a fail-over).
TEST(RedisRedirect, MovedWinsOverALaggingSlotMap) {
    test::Runner runner;
    std::atomic<std::uint16_t> old_port{0}, new_port{0};
    FakeServer old_owner([&](const std::vector<std::string>& args, int) -> std::string {
        // The map read from the old owner keeps naming the old owner, no matter how often it is
        // read.
        if (args.at(0) == "CLUSTER") return slots_reply(old_port);  // never catches up
        // Answers with a MOVED that carries the key's own slot and points at the new owner.
        return "-MOVED " + std::to_string(key_slot(args.at(1))) + " 127.0.0.1:" + std::to_string(new_port) + "\r\n";
    });
    FakeServer new_owner([&](const std::vector<std::string>& args, int) -> std::string {
        if (args.at(0) == "CLUSTER") return slots_reply(new_port);
        return bulk("from-new");
    });
    old_port = old_owner.port();
    new_port = new_owner.port();
    // Only the old owner is given as a seed.
    Pool pool(old_owner.uri() + "," + old_owner.uri(), "p");
    runner.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto v = co_await hget(pool, "h", "f");
            CO_ASSERT_TRUE(v.ok());
            EXPECT_EQ(v->value_or("?"), "from-new");
        }
    });
    // After one MOVED, the second round goes straight to the new owner, even though the map still
    // names the old one. That gives 1 HGET on the old owner and 2 on the new one.
    EXPECT_EQ(count(old_owner.received(), "HGET p:h f"), 1);
    EXPECT_EQ(count(new_owner.received(), "HGET p:h f"), 2);
}

// A connection lost in the middle of a pipeline: what was answered ran and is not sent again.
TEST(RedisRedirect, LostConnectionReSendsOnlyTheUnansweredCommands) {
    test::Runner runner;
    std::atomic<std::uint16_t> port{0};
    std::atomic<int> cuts{0};
    FakeServer node([&](const std::vector<std::string>& args, int) -> std::string {
        if (args.at(0) == "CLUSTER") return slots_reply(port);
        // args.at(1) is the key; the {n} hash tag puts all three keys in one slot. Only the first
        // command on key b is dropped. Command c on that socket is never parsed, because serve()
        // stops after CLOSE, so c is recorded only when it is sent again.
        if (args.at(1) == "p:{n}b" && cuts++ == 0) return "CLOSE";
        return ":1\r\n";
    });
    port = node.port();
    Pool pool(node.uri() + "," + node.uri(), "p");
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await pool.get_connection();
        CO_ASSERT_TRUE(conn.ok());
        std::vector<Command> cmds{{"INCR", "p:{n}a"}, {"INCR", "p:{n}b"}, {"INCR", "p:{n}c"}};
        auto got = co_await pipeline(*conn, cmds);
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->size(), 3u);
    });
    auto got = node.received();
    // Worked through: a is answered and counted once; b is counted on the cut socket and again
    // when resent; c is counted once, on the new socket.
    EXPECT_EQ(count(got, "INCR p:{n}a"), 1);
    EXPECT_EQ(count(got, "INCR p:{n}b"), 2);
    EXPECT_EQ(count(got, "INCR p:{n}c"), 1);
}

// Two nodes, each serving half of the slots.
std::string halves_reply(std::uint16_t low, std::uint16_t high) {
    auto range = [](int from, int to, std::uint16_t port) {
        return "*3\r\n:" + std::to_string(from) + "\r\n:" + std::to_string(to) + "\r\n*3\r\n$9\r\n127.0.0.1\r\n:" +
               std::to_string(port) + "\r\n$2\r\nid\r\n";
    };
    return "*2\r\n" + range(0, 8191, low) + range(8192, 16383, high);
}

// A key of the service's prefix "p" in the low (true) or high half of the slots.
std::string key_in_half(bool low, int n) {
    // Tries k<n>-0, k<n>-1 and so on until a name falls in the requested half. n keeps names from
    // different calls distinct.
    for (int i = 0;; ++i) {
        std::string name = "k" + std::to_string(n) + "-" + std::to_string(i);
        // The slot is taken from the prefixed key, "p:" + name, because that is the key the
        // servers receive.
        if ((key_slot("p:" + name) < 8192) == low) return name;
    }
}

// A pipeline over two nodes is written to both before either answers, and its replies come back
// in command order although the second node answers first. The first node answers only once the
// second has its commands: a client that waited for the first before writing to the second would
// stall here until the first gives up.
TEST(RedisClusterPipeline, RepliesKeepCommandOrderWhenNodesAnswerOutOfOrder) {
    test::Runner runner;
    std::atomic<std::uint16_t> low_port{0}, high_port{0};
    std::atomic<bool> high_has_commands{false};
    FakeServer low([&](const std::vector<std::string>& args, int) -> std::string {
        if (args.at(0) == "CLUSTER") return halves_reply(low_port, high_port);
        // Low waits up to 200 × 10 ms = 2 s, until high has received a command. A client that
        // wrote to the nodes one after another would lose that 2 s here and fail the 1 s bound
        // below.
        for (int i = 0; i < 200 && !high_has_commands; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return bulk("low:" + args.at(1));
    });
    FakeServer high([&](const std::vector<std::string>& args, int) -> std::string {
        if (args.at(0) == "CLUSTER") return halves_reply(low_port, high_port);
        // Set on high's first command, which releases low's wait.
        high_has_commands = true;
        return bulk("high:" + args.at(1));
    });
    low_port = low.port();
    high_port = high.port();
    // Both nodes are given as seeds, and each returns the same two-range map.
    Pool pool(low.uri() + "," + high.uri(), "p");
    // Low, high, high, low, high: the nodes' commands interleaved in the caller's order.
    const std::vector<bool> halves{true, false, false, true, false};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < halves.size(); ++i) names.push_back(key_in_half(halves[i], static_cast<int>(i)));
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await pool.get_connection();
        CO_ASSERT_TRUE(conn.ok());
        std::vector<Command> cmds;
        for (const auto& name : names) cmds.push_back(hget_command(*conn, name, "f"));
        auto started = std::chrono::steady_clock::now();
        auto got = co_await pipeline(*conn, cmds);
        CO_ASSERT_TRUE(got.ok());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "the nodes were sent one by one";
        CO_ASSERT_EQ(got->size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(from_reply<OptText>((*got)[i])->value_or("?"), (halves[i] ? "low:p:" : "high:p:") + names[i]);
    });
}

// Starts from the default settings and changes only the connect and reply timeouts.
PoolSettings quick_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds reply) {
    PoolSettings settings;
    settings.timeouts.connect = connect;
    settings.timeouts.reply = reply;
    return settings;
}

TEST(RedisTimeouts, SilentServerFailsTheCommandInTimeAndTheNextGoesOutAfresh) {
    test::Runner runner;
    struct Case {
        std::string name;
        bool cluster;
    };
    const std::vector<Case> cases = {{"single server", false}, {"cluster", true}};
    for (const auto& c : cases) {
        std::atomic<std::uint16_t> port{0};
        FakeServer server([&](const std::vector<std::string>& args, int connection) -> std::string {
            if (args.at(0) == "CLUSTER") return slots_reply(port);
            return connection == 0 ? "" : bulk("fresh");  // the first connection stalls with its socket open
        });
        port = server.port();
        Pool pool(c.cluster ? server.uri() + "," + server.uri() : server.uri(), "p",
                  quick_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300)));
        runner.run([&]() -> asio::awaitable<void> {
            auto started = std::chrono::steady_clock::now();
            auto first = co_await hget(pool, "h", "f");
            CO_ASSERT_FALSE(first.ok());
            // The message is expected to repeat the configured 300 ms.
            EXPECT_NE(first.error().chain().find("did not answer within 300 ms"), std::string::npos)
                << c.name << ": " << first.error().chain();
            // The 2 s bound leaves slack over the 300 ms timeout but would catch a call that
            // waited for the server.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
            auto second = co_await hget(pool, "h", "f");
            CO_ASSERT_TRUE(second.ok());
            EXPECT_EQ(second->value_or("?"), "fresh") << c.name;
            // The stalled socket must have been dropped, leaving only the fresh one.
            EXPECT_EQ(pool.open_connections(), 1u) << c.name;
        });
        // One HGET on the stalled connection 0 and one on its replacement.
        EXPECT_EQ(count(server.received(), "HGET p:h f"), 2) << c.name;
    }
}

// One node of a pipeline's two stays silent: the call fails in time, and the other node's reply,
// written but never read, does not reach the next call.
TEST(RedisTimeouts, SilentNodeFailsThePipelineAndLeavesNoReplyBehind) {
    test::Runner runner;
    std::atomic<std::uint16_t> low_port{0}, high_port{0};
    FakeServer low([&](const std::vector<std::string>& args, int connection) -> std::string {
        if (args.at(0) == "CLUSTER") return halves_reply(low_port, high_port);
        // Low's connection 0 stays silent; later connections answer with their own index, such as
        // "low-1".
        return connection == 0 ? "" : bulk("low-" + std::to_string(connection));
    });
    FakeServer high([&](const std::vector<std::string>& args, int connection) -> std::string {
        if (args.at(0) == "CLUSTER") return halves_reply(low_port, high_port);
        return bulk("high-" + std::to_string(connection));
    });
    low_port = low.port();
    high_port = high.port();
    Pool pool(low.uri() + "," + high.uri(), "p",
              quick_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300)));
    // One key in each half, so the pipeline spans both nodes.
    const std::string on_low = key_in_half(true, 0), on_high = key_in_half(false, 1);
    runner.run([&]() -> asio::awaitable<void> {
        auto conn = co_await pool.get_connection();
        CO_ASSERT_TRUE(conn.ok());
        std::vector<Command> cmds{hget_command(*conn, on_low, "f"), hget_command(*conn, on_high, "f")};
        auto started = std::chrono::steady_clock::now();
        auto first = co_await pipeline(*conn, cmds);
        CO_ASSERT_FALSE(first.ok());
        EXPECT_NE(first.error().chain().find("did not answer within 300 ms"), std::string::npos) << first.error().chain();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        // Both first connections are gone: the silent one, and the one whose reply was never read
        // ("high-0"). Their successors answer.
        auto second = co_await pipeline(*conn, cmds);
        CO_ASSERT_TRUE(second.ok());
        EXPECT_EQ(from_reply<OptText>((*second)[0])->value_or("?"), "low-1");
        EXPECT_EQ(from_reply<OptText>((*second)[1])->value_or("?"), "high-1");
    });
    // High receives its HGET once per pipeline: the first reply it wrote was never read, and the
    // second reply was used.
    EXPECT_EQ(count(high.received(), "HGET p:" + on_high + " f"), 2);
}

TEST(RedisTimeouts, ServerThatTakesNoConnectionFailsTheConnectInTime) {
    test::Runner runner;
    BlackHole hole;
    // Connect times out at 300 ms while the reply timeout is 5 s, so a failure within 2 s can only
    // come from the connect timeout.
    Pool pool(hole.uri(), "p", quick_timeouts(std::chrono::milliseconds(300), std::chrono::seconds(5)));
    runner.run([&]() -> asio::awaitable<void> {
        // A second attempt must also time out on its own, instead of waiting on anything the first
        // attempt left behind.
        for (int i = 0; i < 2; ++i) {
            auto started = std::chrono::steady_clock::now();
            auto v = co_await hget(pool, "h", "f");
            CO_ASSERT_FALSE(v.ok());
            EXPECT_NE(v.error().chain().find("no connection within 300 ms"), std::string::npos) << v.error().chain();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        }
    });
}

// A server that stalls or refuses while a connection is set up: the error names the step that
// failed, and speaks of a login only when the credentials were refused.
TEST(RedisTimeouts, ConnectionSetUpFailureNamesItsStep) {
    test::Runner runner;
    struct Case {
        std::string name;
        std::string login;  // user and password of the URI, or ""
        std::string path_and_query;
        std::function<std::string(const std::string& command)> answer;
        std::string want;  // "{}" stands for the server's address
    };
    const std::string hello_reply = "%1\r\n$5\r\nproto\r\n:3\r\n";
    const std::string wrongpass = "WRONGPASS invalid username-password pair or user is disabled.";
    // The query chooses resp2 or resp3, and a "/N" path asks for database N; the expected messages
    // show SELECT being sent for it.
    const std::vector<Case> cases = {
        {"stalls at HELLO", "", "?protocol=resp3", [](const std::string&) { return std::string(); },
         "Redis connection set-up failed at HELLO: Redis server {} did not answer within 300 ms"},
        {"stalls at SELECT", "", "/2?protocol=resp3",
         [&](const std::string& command) { return command == "HELLO" ? hello_reply : ""; },
         "Redis connection set-up failed at SELECT: Redis server {} did not answer within 300 ms"},
        {"stalls at AUTH", "u:pw@", "/2?protocol=resp2", [](const std::string&) { return std::string(); },
         "Redis connection set-up failed at AUTH: Redis server {} did not answer within 300 ms"},
        {"closes at SELECT", "", "/2?protocol=resp3",
         [&](const std::string& command) { return command == "HELLO" ? hello_reply : "CLOSE"; },
         "Redis connection set-up failed at SELECT: Redis connection to {} lost: closed by the server"},
        // The SELECT after it is refused too: the first refusal is the one named.
        {"refuses credentials at HELLO", "u:wrong@", "/2?protocol=resp3",
         [&](const std::string& command) {
             // Only HELLO carries the refused credentials; every later command is told NOAUTH.
             return command == "HELLO" ? "-" + wrongpass + "\r\n" : "-NOAUTH Authentication required.\r\n";
         },
         "Redis login to {} failed: " + wrongpass},
        {"refuses credentials at AUTH", "u:wrong@", "?protocol=resp2",
         [&](const std::string&) { return "-" + wrongpass + "\r\n"; }, "Redis login to {} failed: " + wrongpass},
        {"wants credentials", "", "?protocol=resp3",
         [](const std::string&) {
             return std::string("-NOAUTH HELLO must be called with the client already authenticated\r\n");
         },
         "Redis login to {} failed: NOAUTH HELLO must be called with the client already authenticated"},
        {"has no HELLO", "", "?protocol=resp3",
         [](const std::string&) { return std::string("-ERR unknown command 'HELLO'\r\n"); },
         "Redis connection set-up to {} failed at HELLO: ERR unknown command 'HELLO'"},
        {"has no such database", "", "/16?protocol=resp3",
         [&](const std::string& command) {
             return command == "HELLO" ? hello_reply : "-ERR DB index is out of range\r\n";
         },
         "Redis connection set-up to {} failed at SELECT: ERR DB index is out of range"},
    };
    for (const auto& c : cases) {
        // Only the command name reaches the case's answer function.
        FakeServer server([&](const std::vector<std::string>& args, int) { return c.answer(args.at(0)); });
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        Pool pool("redis://" + c.login + address + c.path_and_query, "p",
                  quick_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300)));
        std::string want = c.want;
        want.replace(want.find("{}"), 2, address);
        runner.run([&]() -> asio::awaitable<void> {
            auto conn = co_await pool.get_connection();
            // A connection that succeeds at all is a failure of this case.
            if (conn.ok()) {
                ADD_FAILURE() << c.name << ": connected";
                co_return;
            }
            // The whole error chain is compared exactly, not just its start.
            EXPECT_EQ(conn.error().chain(), want) << c.name;
        });
    }
}

// Each slot-map read must not wait for the dead first node again: only the first one does.
TEST(RedisTimeouts, DeadFirstClusterNodeDoesNotStallEverySlotMapRead) {
    test::Runner runner;
    BlackHole dead;
    std::atomic<std::uint16_t> port{0};
    std::atomic<int> drops{0};
    FakeServer node([&](const std::vector<std::string>& args, int) -> std::string {
        if (args.at(0) == "CLUSTER") return slots_reply(port);
        // Three drops in a row, then a real value.
        return drops++ < 3 ? "CLOSE" : bulk("v");  // each drop makes the client read the map again
    });
    port = node.port();
    // The dead node is listed first, with a 400 ms connect timeout.
    Pool pool(dead.uri() + "," + node.uri(), "p",
              quick_timeouts(std::chrono::milliseconds(400), std::chrono::seconds(5)));
    auto started = std::chrono::steady_clock::now();
    runner.run([&]() -> asio::awaitable<void> {
        auto v = co_await hget(pool, "h", "f");
        CO_ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->value_or("?"), "v");
    });
    // Four map reads: the first one, plus one after each of the three drops.
    EXPECT_EQ(count(node.received(), "CLUSTER SLOTS"), 4);
    // Only one 400 ms wait on the dead node fits under 1200 ms. If every map read waited on it
    // again, four reads would take at least 1600 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

// A thread that polls its sockets for replies (the receive task's) gets the same outcomes as one
// that sleeps: a reply within the polling budget, one long after it, one cut short by a closed
// socket, and a server that stays silent past the reply time-out.
TEST(RedisReplyPolling, SameOutcomesWithinAndBeyondTheBudget) {
    test::Runner runner;
    FakeServer server([&](const std::vector<std::string>& args, int connection) -> std::string {
        // The hash field, or "" when the command has fewer than three arguments.
        const std::string& field = args.size() > 2 ? args[2] : "";
        // Answers 20 ms late, far beyond the 50 µs polling budget set below.
        if (field == "late") std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (field == "cut") return "CLOSE$10\r\nabc";
        // Silent only on connection 1, the socket opened after "cut" drops connection 0.
        if (field == "silent" && connection == 1) return "";
        return bulk(field + "-" + std::to_string(connection));
    });
    Pool pool(server.uri(), "p", quick_timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(300)));
    struct Case {
        std::string field;
        std::string want;  // the value, or the start of the error
        bool ok;
    };
    // Worked through in order: now and late are served on connection 0; cut drops it; again and
    // silent use connection 1, where silent times out; after arrives on connection 2.
    const std::vector<Case> cases = {
        {"now", "now-0", true},
        {"late", "late-0", true},
        {"cut", "Redis connection to", false},
        {"again", "again-1", true},  // on a new socket
        {"silent", "Redis server", false},
        {"after", "after-2", true},
    };
    // Sets a 50 µs polling budget for this thread before the run.
    poll_replies_on_this_thread(std::chrono::microseconds(50));
    runner.run(
        [&]() -> asio::awaitable<void> {
            for (const auto& c : cases) {
                auto v = co_await hget(pool, "h", c.field);
                EXPECT_EQ(v.ok(), c.ok) << c.field;
                if (v.ok()) {
                    EXPECT_EQ(v->value_or("?"), c.want) << c.field;
                } else {
                    EXPECT_EQ(v.error().chain().rfind(c.want, 0), 0u) << c.field << ": " << v.error().chain();
                }
            }
        },
        1);  // this thread, which polls
    // Resets the budget after the run so that the setting does not carry over to later tests on
    // this thread.
    poll_replies_on_this_thread(std::chrono::microseconds(0));
}

}  // namespace
}  // namespace tarnwick::redis
