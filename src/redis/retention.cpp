// Field lifetimes of hset_ex.
//
// Servers from 7.4 on expire single hash fields themselves (HEXPIRE); there the write is HSET and
// HEXPIRE in one round trip. Older servers (Debian ships 7.0) can only expire whole keys, and
// expiring the whole cache hash would drop every device's position at once. There each field's
// expiry time goes into a companion sorted set (field -> expiry time in ms of the server's clock),
// written by the same script as the field, and a sweep deletes due fields together with their
// entries, again in one script, so a field rewritten meanwhile is never lost: its new expiry time
// is later than now. The sweep runs at start-up (a field may have run out while the service was
// stopped), then periodically, and on every read of a whole hash, so a whole-hash read never
// returns a field that is due. A single field read between its expiry and the next sweep can still
// find it, which its callers accept (they only rely on it being readable until it expires).
// Which way applies is asked of the server once per pool (COMMAND INFO HEXPIRE).
//
// The companion set is named inside the service's prefix (an ACL may grant only that) and always
// hashes to its hash's cluster slot, so one script can touch both; see retention_key.
//
// With the companion set, the plain writes of a hash (HSET, HDEL, DEL, replacing the hash) must
// also drop the fields' entries from it, as a server with native field expiry drops the lifetime
// of a field rewritten by HSET: else a field rewritten without a lifetime would later be swept.
// Both scripts are sent by digest.
#include "redis/retention.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/object_id.hpp"
#include "redis/pool_state.hpp"
#include "redis/reply.hpp"
#include "redis/script.hpp"
#include "redis/slot.hpp"

namespace tarnwick::redis {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::redis";
constexpr int SUPPORT_UNKNOWN = 0, SUPPORT_PRESENT = 1, SUPPORT_ABSENT = 2;
constexpr std::int64_t SWEEP_BATCH = 1000;
constexpr const char* FOLD_BATCH_LAST = "999";  // ZRANGE 0..999: a thousand entries
constexpr auto SWEEP_RETRY = std::chrono::seconds(5);
// Long past any sending again of one command by a cluster connection.
constexpr const char* WINDOW_TOKEN_LIFETIME_MS = "60000";

// The lifetime goes in first: a script is not rolled back when one of its commands fails, and a
// field written without its lifetime would never be swept. When the HSET fails after it (the key
// holds no hash), the entry names a field that is not there.
const Script WRITE_SCRIPT(R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZADD', KEYS[2], now + tonumber(ARGV[3]) * 1000, ARGV[1])
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 0
)");

// HSET without a lifetime: the field's entry in the companion set goes with the same write.
const Script PLAIN_WRITE_SCRIPT(R"(
local n = redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('ZREM', KEYS[2], ARGV[1])
return n
)");

// The repeat-window write: sets the field to ARGV[2] unless it holds a time `last` with
// last + ARGV[3] > ARGV[2]. Lua numbers are doubles, so the server decides only for a stored plain
// decimal of at most 15 digits (the caller keeps the arguments below 10^15 as well: every sum is
// exact); any other stored value comes back unwritten for the caller to judge. 1 = written,
// 0 = within the window.
// A cluster connection sends a command again when its connection was lost before the reply; the
// write then finds its own time in the field. So each call carries a token of its own (ARGV[4]),
// left beside the field for ARGV[5] ms (KEYS[2]): a call that finds its token there was written
// by its own first run, and is answered as written. Another event, even of the same millisecond,
// brings another token and is judged by the window.
const Script WINDOW_WRITE_SCRIPT(R"(
if redis.call('GET', KEYS[2]) == ARGV[4] then return 1 end
local last = redis.call('HGET', KEYS[1], ARGV[1])
if last then
  local digits = string.match(last, '^%-?(%d+)$')
  if not digits or #digits > 15 then return last end
  if tonumber(last) + tonumber(ARGV[3]) > tonumber(ARGV[2]) then return 0 end
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('SET', KEYS[2], ARGV[4], 'PX', ARGV[5])
if KEYS[3] then redis.call('ZREM', KEYS[3], ARGV[1]) end
return 1
)");

// Removes at most ARGV[1] due fields (a negative number: all of them).
const Script SWEEP_SCRIPT(R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local due = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', now, 'LIMIT', 0, tonumber(ARGV[1]))
for _, f in ipairs(due) do
  redis.call('HDEL', KEYS[1], f)
  redis.call('ZREM', KEYS[2], f)
end
return #due
)");

asio::awaitable<Result<bool>> server_has_field_expiry(PooledConnection& conn) {
    PoolState& pool = *conn.pool_state();
    int known = pool.field_expiry.load();
    if (known != SUPPORT_UNKNOWN) co_return known == SUPPORT_PRESENT;
    Command ask{"COMMAND", "INFO", "HEXPIRE"};
    auto replies = co_await conn.exec(std::span<const Command>(&ask, 1));
    if (!replies) co_return std::move(replies).error();
    auto reply = checked_reply(std::move(replies->at(0)));
    if (!reply) co_return std::move(reply).error();
    bool present = !reply->elements.empty() && !reply->elements.front().is_null();
    pool.field_expiry.store(present ? SUPPORT_PRESENT : SUPPORT_ABSENT);
    LOG_INFO(LOG, "hash field lifetimes: {}", present ? "HEXPIRE" : "expiry set and periodic sweep");
    co_return present;
}

asio::awaitable<Result<void>> fold_earlier_set(PooledConnection& conn, const std::string& key);

// One pass over the pool's hashes with lifetimes: each one's set of an earlier build folded in
// (once), then its due fields removed. The first failure is returned after every key was tried.
asio::awaitable<Result<void>> sweep_pass(std::shared_ptr<PoolState> pool) {
    std::vector<std::pair<std::string, bool>> keys;  // key, its earlier set folded
    {
        std::lock_guard lock(pool->mutex);
        keys.assign(pool->swept_keys.begin(), pool->swept_keys.end());
    }
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::move(conn).error();
    auto native = co_await server_has_field_expiry(*conn);
    if (!native) co_return std::move(native).error();
    if (*native) co_return Result<void>();
    Result<void> outcome;
    auto failed = [&](Error e) {
        if (outcome.ok()) outcome = std::move(e);
    };
    for (const auto& [key, folded] : keys) {
        if (!folded) {
            auto fold = co_await fold_earlier_set(*conn, key);
            if (fold.ok()) {
                std::lock_guard lock(pool->mutex);
                pool->swept_keys[key] = true;
            } else {
                failed(std::move(fold).error().context(
                    fmt::format("lifetimes of {} in {} not taken over", key, earlier_retention_key(key))));
            }
        }
        auto n = co_await sweep_expired(*conn, key);
        if (!n) failed(std::move(n).error().context(fmt::format("expired fields of {} not swept", key)));
        else if (*n > 0) LOG_DEBUG(LOG, "swept {} expired fields of {}", *n, key);
    }
    co_return outcome;
}

asio::awaitable<void> sweep_loop(std::weak_ptr<PoolState> weak, bool last_pass_ok) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            auto pool = weak.lock();
            if (!pool) co_return;
            // After a failed pass the next one comes soon: fields that ran out while Redis was away
            // must not stay readable for a whole interval once it answers again.
            const auto interval = pool->settings.retention_sweep_interval;
            timer.expires_after(last_pass_ok ? interval : std::min<std::chrono::milliseconds>(interval, SWEEP_RETRY));
        }
        co_await timer.async_wait(asio::use_awaitable);
        auto pool = weak.lock();
        if (!pool) co_return;
        auto pass = co_await sweep_pass(std::move(pool));
        // The first failure of a series at error level: the retries every few seconds while Redis
        // is away would flood the log.
        if (!pass.ok() && last_pass_ok) LOG_ERROR(LOG, "expired hash fields not swept: {}", pass.error().chain());
        else if (!pass.ok()) LOG_DEBUG(LOG, "expired hash fields not swept: {}", pass.error().chain());
        else if (!last_pass_ok) LOG_INFO(LOG, "expired hash fields swept again");
        last_pass_ok = pass.ok();
    }
}

// Adds `keys` to the pool's swept hashes; true when the caller is to start the loop.
bool add_swept_keys(PoolState& pool, const std::vector<std::string>& keys) {
    std::lock_guard lock(pool.mutex);
    for (const auto& key : keys) pool.swept_keys.try_emplace(key, false);
    const bool start = !pool.sweeper_started;
    pool.sweeper_started = true;
    return start;
}

void ensure_swept(PooledConnection& conn, const std::string& key, asio::any_io_executor executor) {
    auto& pool = conn.pool_state();
    if (add_swept_keys(*pool, {key})) asio::co_spawn(executor, sweep_loop(pool, true), asio::detached);
}

// A set of (field, score) pairs as ZRANGE WITHSCORES lists them: flat in RESP2, in pairs in RESP3.
Result<std::vector<std::string>> flat_texts(resp::Value reply) {
    std::vector<std::string> out;
    for (auto& e : reply.elements) {
        std::vector<resp::Value> parts;
        if (e.type == resp::Type::array) parts = std::move(e.elements);
        else parts.push_back(std::move(e));
        for (auto& p : parts) {
            auto text = reply_text(std::move(p));
            if (!text) return std::move(text).error();
            out.push_back(text->value_or(""));
        }
    }
    if (out.size() % 2 != 0) return Error("unexpected Redis reply to ZRANGE WITHSCORES: an odd number of items");
    return out;
}

// Moves the entries of the set an earlier build kept for `key` into retention_key's (of two
// lifetimes of a field, the later one wins) and so deletes it. An interrupted fold is finished by
// the next one. The two sets may lie on different cluster nodes, so no script can do it: each
// batch is added before it is removed.
asio::awaitable<Result<void>> fold_earlier_set(PooledConnection& conn, const std::string& key) {
    const std::string earlier = earlier_retention_key(key);
    const std::string companion = retention_key(key);
    if (earlier == companion) co_return Result<void>();
    for (;;) {
        Command read{"ZRANGE", earlier, "0", FOLD_BATCH_LAST, "WITHSCORES"};
        auto replies = co_await conn.exec(std::span<const Command>(&read, 1));
        if (!replies) co_return std::move(replies).error();
        resp::Value& reply = replies->at(0);
        // A login confined to the service's prefix cannot reach a set named outside it, and so
        // never wrote one.
        if (reply.is_error() && reply.text.starts_with("NOPERM")) co_return Result<void>();
        if (reply.is_error()) co_return Error(std::move(reply.text));
        auto items = flat_texts(std::move(reply));
        if (!items) co_return std::move(items).error();
        if (items->empty()) co_return Result<void>();
        Command add{"ZADD", companion, "GT"};
        Command remove{"ZREM", earlier};
        for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
            add.push_back((*items)[i + 1]);
            add.push_back((*items)[i]);
            remove.push_back(std::move((*items)[i]));
        }
        for (Command* step : {&add, &remove}) {
            auto done = co_await conn.exec(std::span<const Command>(step, 1));
            if (!done) co_return std::move(done).error();
            if (done->at(0).is_error()) co_return Error(std::move(done->at(0).text));
        }
    }
}

}  // namespace

std::string retention_key(std::string_view key) { return companion_key(key, "expiry"); }

std::string earlier_retention_key(std::string_view key) {
    if (hash_tag(key) != key || key.find('}') != std::string_view::npos) return fmt::format("{}:expiry", key);
    return fmt::format("{{{}}}:expiry", key);
}

asio::awaitable<Result<void>> write_with_retention(PooledConnection& conn, std::string key, std::string field,
                                                   std::string_view value, std::uint32_t lifetime_seconds) {
    auto native = co_await server_has_field_expiry(conn);
    if (!native) co_return std::move(native).error();
    std::string seconds = std::to_string(lifetime_seconds);
    if (*native) {
        std::vector<Command> commands;
        commands.push_back({"HSET", key, field, std::string(value)});
        commands.push_back({"HEXPIRE", key, seconds, "FIELDS", "1", field});
        auto replies = co_await conn.exec(commands);
        if (!replies) co_return std::move(replies).error();
        for (auto& r : *replies)
            if (r.is_error()) co_return Error(std::move(r.text));
        co_return Result<void>();
    }
    std::string companion = retention_key(key);
    std::vector<Command> commands;
    commands.push_back(evalsha_command(WRITE_SCRIPT, {key, std::move(companion)},
                                       {std::move(field), std::string(value), std::move(seconds)}));
    auto replies = co_await exec_with_script(conn, WRITE_SCRIPT, std::move(commands));
    if (!replies) co_return std::move(replies).error();
    for (auto& r : *replies)
        if (r.is_error()) co_return Error(std::move(r.text));
    ensure_swept(conn, key, co_await asio::this_coro::executor);
    co_return Result<void>();
}

asio::awaitable<Result<resp::Value>> write_without_retention(PooledConnection& conn, std::string key, std::string field,
                                                             std::string value) {
    auto native = co_await server_has_field_expiry(conn);
    if (!native) co_return std::move(native).error();
    std::vector<Command> commands;
    if (*native) {
        commands.push_back({"HSET", std::move(key), std::move(field), std::move(value)});
        auto replies = co_await conn.exec(commands);
        if (!replies) co_return std::move(replies).error();
        co_return checked_reply(std::move(replies->at(0)));
    }
    std::string companion = retention_key(key);
    commands.push_back(evalsha_command(PLAIN_WRITE_SCRIPT, {std::move(key), std::move(companion)},
                                       {std::move(field), std::move(value)}));
    auto replies = co_await exec_with_script(conn, PLAIN_WRITE_SCRIPT, std::move(commands));
    if (!replies) co_return std::move(replies).error();
    co_return checked_reply(std::move(replies->at(0)));
}

std::string window_token_key(std::string_view key, std::string_view field) {
    return companion_key(key, fmt::format("window:{}", field));
}

asio::awaitable<Result<WindowWrite>> write_unless_within(PooledConnection& conn, std::string key, std::string field,
                                                         std::int64_t time, std::int64_t window) {
    constexpr std::int64_t EXACT = 1'000'000'000'000'000;  // 10^15: sums of two stay exact as doubles
    std::vector<Command> commands;
    if (time <= -EXACT || time >= EXACT || window <= -EXACT || window >= EXACT) {
        commands.push_back({"HGET", std::move(key), std::move(field)});
        auto replies = co_await conn.exec(commands);
        if (!replies) co_return std::move(replies).error();
        if (replies->at(0).is_error()) co_return Error(std::move(replies->at(0).text));
        co_return WindowWrite{WindowWrite::Outcome::undecided, std::move(replies->at(0))};
    }
    auto native = co_await server_has_field_expiry(conn);
    if (!native) co_return std::move(native).error();
    std::vector<std::string> keys{key, window_token_key(key, field)};
    if (!*native) keys.push_back(retention_key(key));
    commands.push_back(evalsha_command(
        WINDOW_WRITE_SCRIPT, keys,
        {std::move(field), std::to_string(time), std::to_string(window), new_object_id(), WINDOW_TOKEN_LIFETIME_MS}));
    auto replies = co_await exec_with_script(conn, WINDOW_WRITE_SCRIPT, std::move(commands));
    if (!replies) co_return std::move(replies).error();
    resp::Value& reply = replies->at(0);
    if (reply.is_error()) co_return Error(std::move(reply.text));
    if (reply.type == resp::Type::integer)
        co_return WindowWrite{reply.integer == 1 ? WindowWrite::Outcome::written : WindowWrite::Outcome::within, {}};
    co_return WindowWrite{WindowWrite::Outcome::undecided, std::move(reply)};
}

asio::awaitable<Result<resp::Value>> delete_field(PooledConnection& conn, std::string key, std::string field) {
    // Both commands are idempotent and a sweep between them finds nothing of this field to keep,
    // so they need no script; on a server with native expiry the companion set never exists.
    std::vector<Command> commands;
    commands.push_back({"HDEL", key, field});
    commands.push_back({"ZREM", retention_key(key), std::move(field)});
    auto replies = co_await conn.exec(commands);
    if (!replies) co_return std::move(replies).error();
    co_return checked_reply(std::move(replies->at(0)));
}

asio::awaitable<Result<std::int64_t>> sweep_expired(PooledConnection& conn, const std::string& key) {
    std::int64_t total = 0;
    for (;;) {
        std::vector<Command> sweep;
        sweep.push_back(evalsha_command(SWEEP_SCRIPT, {key, retention_key(key)}, {std::to_string(SWEEP_BATCH)}));
        auto replies = co_await exec_with_script(conn, SWEEP_SCRIPT, std::move(sweep));
        if (!replies) co_return std::move(replies).error();
        auto n = reply_i64(std::move(replies->at(0)));
        if (!n) co_return std::move(n).error();
        std::int64_t removed = n->value_or(0);
        total += removed;
        if (removed < SWEEP_BATCH) co_return total;
    }
}

asio::awaitable<Result<FieldValues>> read_unexpired(PooledConnection& conn, std::string key) {
    auto native = co_await server_has_field_expiry(conn);
    if (!native) co_return std::move(native).error();
    std::vector<Command> commands;
    if (!*native) commands.push_back(evalsha_command(SWEEP_SCRIPT, {key, retention_key(key)}, {"-1"}));
    commands.push_back({"HGETALL", std::move(key)});
    auto replies = co_await conn.exec(commands);
    if (!replies) co_return std::move(replies).error();
    if (!*native && is_noscript(replies->front())) {
        // The read has to follow the sweep, so both go again.
        commands.front() = eval_command(std::move(commands.front()), SWEEP_SCRIPT);
        replies = co_await conn.exec(commands);
        if (!replies) co_return std::move(replies).error();
    }
    if (!*native && replies->front().is_error())
        co_return Error(std::move(replies->front().text)).context("due fields not swept before the read");
    co_return reply_pairs(std::move(replies->back()));
}

asio::awaitable<Result<void>> start_retention_sweep(Pool& pool, const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    for (const auto& name : names) keys.push_back(pool.key(name));
    auto state = pool.state();
    const bool start = add_swept_keys(*state, keys);
    auto pass = co_await sweep_pass(state);
    if (start) asio::co_spawn(co_await asio::this_coro::executor, sweep_loop(state, pass.ok()), asio::detached);
    co_return pass;
}

}  // namespace tarnwick::redis
