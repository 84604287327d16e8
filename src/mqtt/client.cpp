// MQTT client: connection set-up, the packet reader driven by poll, and the writer and
// keep-alive tasks of each connection.
#include "mqtt/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "mqtt/codec.hpp"

namespace tarnwick::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace codec = mqtt_codec;

namespace {

constexpr const char* LOG = "tarnwick::mqtt";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large enough for one whole packet of the incoming limit plus what follows it.
constexpr std::size_t READ_BUFFER = 64 * 1024;
// Bytes handed to one write; keeps a long queue from becoming one huge gather list.
constexpr std::size_t WRITE_BATCH = 256 * 1024;

Error io_error(std::string_view what, const boost::system::error_code& ec) {
    return Error(fmt::format("{}: {} ({})", what, ec.message(), ec.value()));
}

}  // namespace

// Everything of one TCP connection. Touched only on the session's strand.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : socket(ex), writer_wake(ex), keep_alive_timer(ex) {}

    tcp::socket socket;
    asio::steady_timer writer_wake;
    // Wakes the pinger for the next ping or for the end of the allowed silence.
    asio::steady_timer keep_alive_timer;
    std::vector<std::string> control;  // SUBSCRIBE, PINGREQ: written before publishes
    bool closed = false;
    std::optional<Error> failure;  // why a task of the connection closed it
    bool reading = false;
    Clock::time_point read_since{};
};

// A publish waiting for room in the full queue. Touched on the session's strand only; `queued`
// also under Session::mutex.
struct PublishWaiter {
    PublishWaiter(const asio::any_io_executor& ex, std::string t, std::string p)
        : timer(ex), topic(std::move(t)), packet(std::move(p)) {}
    asio::steady_timer timer;  // the bound; cancelled early when the packet is queued or the connection is lost
    std::string topic;
    std::string packet;
    bool queued = false;
};

struct Subscription {
    std::string filter;
    bool acknowledged = false;
    std::uint16_t pending_id = 0;  // packet id of the SUBSCRIBE in flight, 0 when none
};

struct Session : std::enable_shared_from_this<Session> {
    Session(asio::any_io_executor ex, MqttOptions opts)
        : options(std::move(opts)),
          strand(asio::make_strand(ex)),
          in(std::max(READ_BUFFER, 2 * (options.max_incoming_packet + 5))) {}

    MqttOptions options;
    asio::strand<asio::any_io_executor> strand;

    // Publisher side: any thread.
    std::mutex mutex;
    std::deque<std::string> queue;
    bool connected = false;
    // Publishes waiting for room, in arrival order; they take room before any newcomer.
    std::deque<std::shared_ptr<PublishWaiter>> waiters;
    // A wait ran out and the writer has made no room since (a broker that stopped reading):
    // further publishes do not wait, so a stalled connection holds the report path back once
    // for the bound, not for the bound per message.
    bool writer_stalled = false;
    std::atomic<bool> wake_posted{false};

    // Strand only.
    std::shared_ptr<Connection> conn;
    std::vector<Subscription> subscriptions;
    std::uint16_t last_packet_id = 0;
    std::vector<char> in;
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    std::uint64_t skip_left = 0;  // bytes of an oversize packet still to throw away

    Result<void> publish(std::string_view topic, std::string_view payload);
    asio::awaitable<Result<void>> publish_waiting(std::string topic, std::string payload);
    asio::awaitable<bool> wait_for_room(std::string topic, std::string packet);
    bool try_queue_locked(std::string& packet);
    void drop_full_locked(std::string_view topic);
    void admit_waiters_locked();
    void release_waiters_locked();
    Result<void> subscribe(std::string_view filter);
    void wake_writer();

    asio::awaitable<Result<Event>> poll();
    asio::awaitable<Result<Event>> poll_on_strand();
    asio::awaitable<std::optional<Result<Event>>> poll_hop();
    asio::awaitable<Result<Event>> connect();
    asio::awaitable<Result<std::pair<codec::FixedHeader, std::string_view>>> read_packet(std::shared_ptr<Connection> c);
    void fail(const std::shared_ptr<Connection>& c, Error why);
    Error drop_connection();
    void queue_due_subscriptions(bool session_present);
    void on_suback(const codec::SubAck& ack);
    std::uint16_t next_packet_id();

    asio::awaitable<void> writer(std::shared_ptr<Connection> c);
    void requeue_unsent(std::vector<std::string>& batch, std::size_t control_count, std::size_t written);
    asio::awaitable<void> pinger(std::shared_ptr<Connection> c);
};

Result<void> Session::publish(std::string_view topic, std::string_view payload) {
    auto packet = codec::encode_publish(topic, payload);
    if (!packet) {
        // A refused topic is a configuration fault that would otherwise lose every alarm silently.
        LOG_ERROR(LOG, "MQTT publish on topic {} refused: {}", debug_quoted(topic), packet.error().chain());
        return std::move(packet).error();
    }
    {
        std::lock_guard lock(mutex);
        if (!try_queue_locked(*packet)) {
            drop_full_locked(topic);
            return Error("MQTT request queue full");
        }
    }
    wake_writer();
    return {};
}

// Queues the packet when there is room and nobody waits for it.
bool Session::try_queue_locked(std::string& packet) {
    std::size_t limit = connected ? options.connected_queue_capacity : options.request_capacity;
    if (queue.size() >= limit || !waiters.empty()) return false;
    queue.push_back(std::move(packet));
    return true;
}

void Session::drop_full_locked(std::string_view topic) {
    LOG_ERROR(LOG, "MQTT request queue full ({} waiting, {}), message on topic {} dropped", queue.size(),
              connected ? "connected" : "not connected", debug_quoted(topic));
}

asio::awaitable<Result<void>> Session::publish_waiting(std::string topic, std::string payload) {
    auto self = shared_from_this();
    auto packet = codec::encode_publish(topic, payload);
    if (!packet) {
        LOG_ERROR(LOG, "MQTT publish on topic {} refused: {}", debug_quoted(topic), packet.error().chain());
        co_return std::move(packet).error();
    }
    bool queued = false;
    bool wait = false;
    {
        std::lock_guard lock(mutex);
        queued = try_queue_locked(*packet);
        wait = !queued && connected && !writer_stalled;
        if (!queued && !wait) drop_full_locked(topic);
    }
    if (queued) {
        wake_writer();
        co_return Result<void>();
    }
    if (!wait) co_return Error("MQTT request queue full");
    // The wait runs on the strand, where the writer admits waiters and a lost connection
    // releases them; the caller (possibly the receive task, on that same strand) is suspended.
    queued = co_await asio::co_spawn(strand, wait_for_room(std::move(topic), std::move(*packet)),
                                     asio::use_awaitable);
    if (!queued) co_return Error("MQTT request queue full");
    co_return Result<void>();
}

asio::awaitable<bool> Session::wait_for_room(std::string topic, std::string packet) {
    auto self = shared_from_this();
    auto waiter = std::make_shared<PublishWaiter>(strand, std::move(topic), std::move(packet));
    {
        std::lock_guard lock(mutex);
        // The state may have changed on the way to the strand.
        if (try_queue_locked(waiter->packet)) {
            wake_writer();
            co_return true;
        }
        if (!connected || writer_stalled) {
            drop_full_locked(waiter->topic);
            co_return false;
        }
        waiters.push_back(waiter);
    }
    wake_writer();
    waiter->timer.expires_after(options.publish_room_wait);
    co_await waiter->timer.async_wait(use_tuple);
    std::lock_guard lock(mutex);
    if (waiter->queued) co_return true;
    std::erase(waiters, waiter);
    if (connected) writer_stalled = true;
    drop_full_locked(waiter->topic);
    co_return false;
}

// Moves waiting publishes into the room the writer just made. Strand only.
void Session::admit_waiters_locked() {
    if (!connected) return;
    while (!waiters.empty() && queue.size() < options.connected_queue_capacity) {
        auto waiter = std::move(waiters.front());
        waiters.pop_front();
        queue.push_back(std::move(waiter->packet));
        waiter->queued = true;
        waiter->timer.cancel();
    }
}

// Ends every wait at once (the connection is lost): the waiters drop their messages as any
// publish made while not connected does. Strand only.
void Session::release_waiters_locked() {
    for (auto& waiter : waiters) waiter->timer.cancel();
    waiters.clear();
}

void Session::wake_writer() {
    if (wake_posted.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
        self->wake_posted = false;
        if (self->conn) self->conn->writer_wake.cancel();
    });
}

Result<void> Session::subscribe(std::string_view filter) {
    if (auto r = codec::check_topic_filter(filter); !r) return r;
    asio::post(strand, [self = shared_from_this(), f = std::string(filter)]() mutable {
        self->subscriptions.push_back(Subscription{std::move(f)});
        if (self->conn && !self->conn->closed) self->queue_due_subscriptions(true);
    });
    return {};
}

std::uint16_t Session::next_packet_id() {
    if (++last_packet_id == 0) last_packet_id = 1;
    return last_packet_id;
}

// Sends every subscription the broker does not hold: all of them when it has no session for
// us, else those never acknowledged.
void Session::queue_due_subscriptions(bool session_present) {
    std::vector<std::string> filters;
    std::vector<Subscription*> due;
    for (auto& s : subscriptions) {
        if (session_present && (s.acknowledged || s.pending_id != 0)) continue;
        filters.push_back(s.filter);
        due.push_back(&s);
    }
    if (filters.empty()) return;
    std::uint16_t id = next_packet_id();
    auto packet = codec::encode_subscribe(id, filters);
    if (!packet) {
        LOG_ERROR(LOG, "MQTT subscription not sent: {}", packet.error().chain());
        return;
    }
    for (auto* s : due) s->pending_id = id;
    conn->control.push_back(std::move(*packet));
    conn->writer_wake.cancel();
}

void Session::on_suback(const codec::SubAck& ack) {
    std::size_t i = 0;
    for (auto& s : subscriptions) {
        if (s.pending_id != ack.packet_id) continue;
        s.pending_id = 0;
        std::uint8_t code = i < ack.return_codes.size() ? ack.return_codes[i] : 0x80;
        ++i;
        s.acknowledged = code != 0x80;
        if (!s.acknowledged) LOG_ERROR(LOG, "MQTT broker refused the subscription of {}", debug_quoted(s.filter));
    }
}

void Session::fail(const std::shared_ptr<Connection>& c, Error why) {
    if (c->closed) return;
    c->closed = true;
    c->failure = std::move(why);
    boost::system::error_code ignored;
    c->socket.close(ignored);
    c->writer_wake.cancel();
    c->keep_alive_timer.cancel();
    std::lock_guard lock(mutex);
    if (conn == c) {
        connected = false;
        release_waiters_locked();
    }
}

// Forgets the current connection and returns why it ended.
Error Session::drop_connection() {
    Error why("connection closed");
    if (conn) {
        fail(conn, Error("connection closed"));
        if (conn->failure) why = *conn->failure;
        conn.reset();
    }
    {
        std::lock_guard lock(mutex);
        connected = false;
    }
    for (auto& s : subscriptions) s.pending_id = 0;
    in_begin = in_end = 0;
    skip_left = 0;
    return why;
}

asio::awaitable<Result<std::pair<codec::FixedHeader, std::string_view>>> Session::read_packet(
    std::shared_ptr<Connection> c) {
    for (;;) {
        std::string_view avail(in.data() + in_begin, in_end - in_begin);
        if (skip_left > 0) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_left, avail.size()));
            in_begin += n;
            skip_left -= n;
            avail.remove_prefix(n);
        }
        if (skip_left == 0) {
            auto header = codec::parse_fixed_header(avail);
            if (!header) co_return std::move(header).error();
            if (*header) {
                const auto& h = **header;
                if (h.packet_size() > options.max_incoming_packet) {
                    // Thrown away without closing: the connection and the messages after it stay.
                    LOG_ERROR(LOG, "Skipped an incoming MQTT packet of {} bytes (limit {})", h.packet_size(),
                              options.max_incoming_packet);
                    skip_left = h.packet_size();
                    continue;
                }
                if (avail.size() >= h.packet_size()) {
                    in_begin += h.packet_size();
                    co_return std::pair{h, avail.substr(h.header_size, h.remaining)};
                }
            }
        }
        if (c->closed) co_return *c->failure;
        // Make room: move what is left to the front when the tail is short.
        if (in_begin == in_end) {
            in_begin = in_end = 0;
        } else if (in.size() - in_end < options.max_incoming_packet + 5 || in_begin > in.size() / 2) {
            std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
            in_end -= in_begin;
            in_begin = 0;
        }
        c->reading = true;
        c->read_since = Clock::now();
        auto [ec, n] =
            co_await c->socket.async_read_some(asio::buffer(in.data() + in_end, in.size() - in_end), use_tuple);
        c->reading = false;
        in_end += n;
        if (ec) {
            if (c->failure) co_return *c->failure;
            if (ec == asio::error::eof) co_return Error("connection closed by the broker");
            co_return io_error("read failed", ec);
        }
    }
}

asio::awaitable<Result<Event>> Session::connect() {
    auto c = std::make_shared<Connection>(strand);
    in_begin = in_end = 0;
    skip_left = 0;

    // One deadline for resolving, the TCP connection and the CONNACK.
    asio::steady_timer deadline(strand);
    deadline.expires_after(options.connect_timeout);
    deadline.async_wait([this, c, self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !c->closed && conn != c) fail(c, Error("timed out connecting to the broker"));
    });
    auto finish = [&](Error e) -> Result<Event> {
        deadline.cancel();
        fail(c, e);
        return c->failure ? *c->failure : e;
    };

    tcp::resolver resolver(strand);
    std::string host = options.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(options.port), use_tuple);
    if (rec) co_return finish(io_error(fmt::format("cannot resolve {}", host), rec));
    if (c->closed) co_return finish(*c->failure);
    auto [cec, endpoint] = co_await asio::async_connect(c->socket, endpoints, use_tuple);
    (void)endpoint;
    if (cec) co_return finish(c->failure ? *c->failure : io_error("cannot connect", cec));
    boost::system::error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);

    codec::ConnectFields fields;
    fields.client_id = options.client_id;
    if (options.credentials) {
        fields.username = options.credentials->username;
        fields.password = options.credentials->password;
    }
    fields.keep_alive_seconds = static_cast<std::uint16_t>(std::min<std::int64_t>(options.keep_alive.count(), 0xffff));
    fields.clean_session = options.clean_session;
    auto packet = codec::encode_connect(fields);
    if (!packet) co_return finish(std::move(packet).error());
    auto [wec, written] = co_await asio::async_write(c->socket, asio::buffer(*packet), use_tuple);
    (void)written;
    if (wec) co_return finish(c->failure ? *c->failure : io_error("write failed", wec));

    auto frame = co_await read_packet(c);
    if (!frame) co_return finish(std::move(frame).error());
    auto decoded = codec::decode_from_broker(frame->first, frame->second);
    if (!decoded) co_return finish(std::move(decoded).error());
    auto* ack = std::get_if<codec::ConnAck>(&*decoded);
    if (!ack) co_return finish(Error("the broker answered CONNECT with something else than CONNACK"));
    deadline.cancel();
    ConnAckEvent event{ack->session_present, ack->return_code};
    if (ack->return_code != 0) {
        fail(c, Error("connection refused"));
        co_return Event{event};
    }

    conn = c;
    {
        std::lock_guard lock(mutex);
        connected = true;
        writer_stalled = false;
    }
    queue_due_subscriptions(ack->session_present);
    asio::co_spawn(strand, writer(c), asio::detached);
    asio::co_spawn(strand, pinger(c), asio::detached);
    co_return Event{event};
}

asio::awaitable<Result<Event>> Session::poll() {
    // The connection's state belongs to the strand; a poller elsewhere gets there by a hop.
    if (strand.running_in_this_thread()) co_return co_await poll_on_strand();
    auto hopped = co_await asio::co_spawn(strand, poll_hop(), asio::use_awaitable);
    co_return std::move(*hopped);
}

// co_spawn hands back a default-constructed value on the way; Result has none.
asio::awaitable<std::optional<Result<Event>>> Session::poll_hop() { co_return co_await poll_on_strand(); }

asio::awaitable<Result<Event>> Session::poll_on_strand() {
    if (!conn) co_return co_await connect();
    // On a connection that a task of its own closed, the packets read before still come first.
    auto frame = co_await read_packet(conn);
    if (!frame) {
        fail(conn, frame.error());
        co_return drop_connection();
    }
    auto decoded = codec::decode_from_broker(frame->first, frame->second);
    if (!decoded) {
        fail(conn, std::move(decoded).error());
        co_return drop_connection();
    }
    if (auto* p = std::get_if<codec::Publish>(&*decoded))
        co_return Event{PublishEvent{std::string(p->topic), std::string(p->payload)}};
    if (auto* ack = std::get_if<codec::SubAck>(&*decoded)) on_suback(*ack);
    if (std::holds_alternative<codec::ConnAck>(*decoded)) {
        fail(conn, Error("unexpected CONNACK on an open connection"));
        co_return drop_connection();
    }
    co_return Event{OtherEvent{static_cast<std::uint8_t>(frame->first.type())}};
}

// Writes control packets and queued publishes whenever there are some, independent of the
// poller.
asio::awaitable<void> Session::writer(std::shared_ptr<Connection> c) {
    auto self = shared_from_this();
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        if (c->closed) co_return;
        batch.clear();
        for (auto& p : c->control) batch.push_back(std::move(p));
        c->control.clear();
        const std::size_t control_count = batch.size();
        {
            std::lock_guard lock(mutex);
            std::size_t bytes = 0;
            while (!queue.empty() && bytes < WRITE_BATCH) {
                bytes += queue.front().size();
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (batch.size() > control_count) writer_stalled = false;
            admit_waiters_locked();
        }
        if (batch.empty()) {
            c->writer_wake.expires_at(Clock::time_point::max());
            co_await c->writer_wake.async_wait(use_tuple);
            continue;
        }
        buffers.clear();
        for (const auto& b : batch) buffers.push_back(asio::buffer(b));
        auto [ec, n] = co_await asio::async_write(c->socket, buffers, use_tuple);
        if (ec) {
            requeue_unsent(batch, control_count, n);
            fail(c, io_error("write failed", ec));
            co_return;
        }
    }
}

// Publishes of a failed write that never reached the socket whole go out first on the next
// connection; they were accepted, so a lost connection must not swallow them. A partly
// written one is sent again whole (the broker threw away its truncated copy with the
// connection). Control packets belong to the failed connection and are not kept.
void Session::requeue_unsent(std::vector<std::string>& batch, std::size_t control_count, std::size_t written) {
    std::size_t offset = 0;
    std::size_t first_unsent = batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        offset += batch[i].size();
        if (offset > written) {
            first_unsent = std::max(i, control_count);
            break;
        }
    }
    if (first_unsent >= batch.size()) return;
    std::lock_guard lock(mutex);
    queue.insert(queue.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(first_unsent)),
                 std::make_move_iterator(batch.end()));
}

// Sends a PINGREQ every keep-alive period and closes a connection on which nothing arrived
// for two periods while the poller was waiting for it. Time the poller spends elsewhere does
// not count: the broker's answers then wait in the socket. The task wakes for the next ping or
// for the end of the allowed silence, whichever is first, so a silent broker is given up when
// the two periods are over, not at the ping after that.
asio::awaitable<void> Session::pinger(std::shared_ptr<Connection> c) {
    auto self = shared_from_this();
    const auto silence_limit = 2 * options.keep_alive;
    auto next_ping = Clock::now() + options.keep_alive;
    for (;;) {
        // A read that starts while this task sleeps ends its silence at least two periods on,
        // after the next ping's wake at the latest: that wake takes it into account.
        auto wake = next_ping;
        if (c->reading) wake = std::min(wake, c->read_since + silence_limit);
        c->keep_alive_timer.expires_at(wake);
        co_await c->keep_alive_timer.async_wait(use_tuple);
        if (c->closed) co_return;
        auto now = Clock::now();
        if (c->reading && now - c->read_since >= silence_limit) {
            fail(c, Error(fmt::format("no packet from the broker for {} s", silence_limit.count())));
            co_return;
        }
        if (now >= next_ping) {
            c->control.push_back(codec::encode_pingreq());
            c->writer_wake.cancel();
            next_ping = now + options.keep_alive;
        }
    }
}

Result<void> MqttClient::publish(std::string_view topic, std::string_view payload) {
    return session_->publish(topic, payload);
}

asio::awaitable<Result<void>> MqttClient::publish_waiting(std::string topic, std::string payload) {
    return session_->publish_waiting(std::move(topic), std::move(payload));
}

Result<void> MqttClient::subscribe(std::string_view topic_filter) { return session_->subscribe(topic_filter); }

asio::awaitable<Result<Event>> EventLoop::poll() { return session_->poll(); }

asio::any_io_executor EventLoop::executor() const { return session_->strand; }

std::pair<MqttClient, EventLoop> create_mqtt_client(asio::any_io_executor executor, MqttOptions options) {
    auto session = std::make_shared<Session>(std::move(executor), std::move(options));
    return {MqttClient(session), EventLoop(session)};
}

}  // namespace tarnwick::mqtt
