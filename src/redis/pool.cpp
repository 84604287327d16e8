// Lending, returning and making pooled connections; the process-wide REDIS_POOL.
#include "redis/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "main/config.hpp"
#include "redis/client.hpp"
#include "redis/pool_state.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;

namespace {
constexpr const char* LOG = "tarnwick::redis";

// Processors this process may run on (its affinity mask), not all of the machine's.
std::size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

// One caller waiting for a connection. The channel is thread-safe and buffers the wake-up, so
// a connection handed over before the waiter starts listening is not lost.
struct PoolWaiter {
    explicit PoolWaiter(asio::any_io_executor ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    std::unique_ptr<Client> client;  // a connection handed over, or
    bool may_connect = false;        // a free place to make one
};

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Client> client)
    : pool_(std::move(pool)), client_(std::move(client)) {}
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        if (pool_ && client_) pool_->give_back(std::move(client_));
        pool_ = std::move(other.pool_);
        client_ = std::move(other.client_);
    }
    return *this;
}
PooledConnection::~PooledConnection() {
    if (pool_ && client_) pool_->give_back(std::move(client_));
}

const std::string& PooledConnection::prefix() const { return pool_->prefix; }

namespace {
std::string prefixed_key(const std::string& prefix, std::string_view name) {
    std::string k;
    k.reserve(prefix.size() + 1 + name.size());
    k += prefix;
    k += ':';
    k += name;
    return k;
}
}  // namespace

std::string PooledConnection::key(std::string_view name) const { return prefixed_key(pool_->prefix, name); }

asio::awaitable<Result<std::vector<resp::Value>>> PooledConnection::exec(std::span<const Command> commands) {
    co_return co_await client_->exec(commands);
}

void PoolState::give_back(std::unique_ptr<Client> client) {
    std::shared_ptr<PoolWaiter> waiter;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            idle.push_back(std::move(client));
            return;
        }
        waiter = std::move(waiters.front());
        waiters.pop_front();
        waiter->client = std::move(client);
    }
    waiter->wake.try_send(boost::system::error_code());
}

void PoolState::release_place() {
    // Nothing is remembered of a failed attempt; its place goes to the next waiter, which tries on its own.
    std::shared_ptr<PoolWaiter> next;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            --open;
            return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
        next->may_connect = true;
    }
    next->wake.try_send(boost::system::error_code());
}

namespace {

// A caller that goes away while waiting or connecting (its task was cancelled or its
// io_context stopped) must not take a connection or a place with it.
struct AbandonGuard {
    PoolState& pool;
    std::shared_ptr<PoolWaiter> waiter;  // while waiting
    bool holds_place = false;            // while connecting

    ~AbandonGuard() {
        if (holds_place) pool.release_place();
        if (!waiter) return;
        std::unique_ptr<Client> client;
        bool place = false;
        {
            std::lock_guard lock(pool.mutex);
            auto it = std::find(pool.waiters.begin(), pool.waiters.end(), waiter);
            if (it != pool.waiters.end()) {
                pool.waiters.erase(it);
                return;
            }
            client = std::move(waiter->client);
            place = waiter->may_connect;
        }
        if (client) pool.give_back(std::move(client));
        else if (place) pool.release_place();
    }
};

}  // namespace

asio::awaitable<Result<PooledConnection>> PoolState::acquire() {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    const void* home = &asio::query(executor, asio::execution::context);
    AbandonGuard guard{*this, nullptr, false};
    {
        std::lock_guard lock(mutex);
        // The oldest idle connection of the caller's own io_context: its replies then resume the
        // caller on the thread that read them. Another context's connection is taken only when
        // no new one may be made.
        auto own = std::find_if(idle.begin(), idle.end(), [&](const auto& c) { return c->home() == home; });
        if (own == idle.end() && open >= settings.max_connections && !idle.empty()) own = idle.begin();
        if (own != idle.end()) {
            auto client = std::move(*own);
            idle.erase(own);
            co_return PooledConnection(self, std::move(client));
        }
        if (open < settings.max_connections) {
            ++open;
            guard.holds_place = true;
        } else {
            guard.waiter = std::make_shared<PoolWaiter>(executor);
            waiters.push_back(guard.waiter);
        }
    }
    if (guard.waiter) {
        auto [ec] = co_await guard.waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error("Redis pool: waiting for a connection was cancelled");  // the guard cleans up
        auto waiter = std::move(guard.waiter);
        if (waiter->client) co_return PooledConnection(self, std::move(waiter->client));
        if (!waiter->may_connect) co_return Error("Redis pool: woken without a connection");
        guard.holds_place = true;
    }

    auto client = co_await Client::connect(executor, uri, settings.timeouts);
    if (client) {
        guard.holds_place = false;
        co_return PooledConnection(self, std::move(*client));
    }
    LOG_DEBUG(LOG, "cannot make a Redis connection: {}", client.error().chain());
    co_return std::move(client).error();  // the guard hands the place on
}

Pool::Pool(std::string uri, std::string prefix, PoolSettings settings) : state_(std::make_shared<PoolState>()) {
    if (settings.max_connections == 0) settings.max_connections = 4 * processors();
    state_->uri = std::move(uri);
    state_->prefix = std::move(prefix);
    state_->settings = settings;
}

Pool::~Pool() = default;

asio::awaitable<Result<PooledConnection>> Pool::get_connection() { co_return co_await state_->acquire(); }

const std::string& Pool::prefix() const { return state_->prefix; }
std::string Pool::key(std::string_view name) const { return prefixed_key(state_->prefix, name); }
std::size_t Pool::max_connections() const { return state_->settings.max_connections; }
std::size_t Pool::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

Pool& REDIS_POOL() {
    // Never destroyed: its sockets belong to the io_context, which main() ends first.
    static Pool* pool = new Pool(CONFIG().redis_uri, CONFIG().redis_db);
    return *pool;
}

}  // namespace tarnwick::redis
