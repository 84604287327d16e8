// The ring is guarded by one short mutex; a waiting receiver is woken by posting a timer cancel
// to its own executor, so a sender never runs receiver code and never waits for a client.
#include "web_sse/broadcast.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::web_sse {

namespace asio = boost::asio;

struct Receiver::Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
};

struct Broadcast::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<const std::string>> ring;
    std::uint64_t sent = 0;  // sequence number of the next message
    std::vector<std::shared_ptr<Receiver::Waiter>> waiting;
    std::vector<Receiver*> receivers;
};

Broadcast::Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->ring.resize(std::bit_ceil(std::max<std::size_t>(capacity, 1)));
}

std::size_t Broadcast::capacity() const { return state_->ring.size(); }

std::size_t Broadcast::send(std::string text) {
    auto msg = std::make_shared<const std::string>(std::move(text));
    std::vector<std::shared_ptr<Receiver::Waiter>> wake;
    std::size_t receivers;
    {
        std::lock_guard lock(state_->mutex);
        receivers = state_->receivers.size();
        if (receivers == 0) return 0;
        state_->ring[state_->sent % state_->ring.size()] = std::move(msg);
        ++state_->sent;
        wake.swap(state_->waiting);
    }
    for (auto& w : wake) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    return receivers;
}

bool Broadcast::all_written() const {
    std::lock_guard lock(state_->mutex);
    return std::all_of(state_->receivers.begin(), state_->receivers.end(),
                       [&](const Receiver* r) { return r->written_ == state_->sent; });
}

std::uint64_t Broadcast::backlog() const {
    std::lock_guard lock(state_->mutex);
    std::uint64_t most = 0;
    for (const Receiver* r : state_->receivers)
        if (r->aside_ == 0) most = std::max(most, state_->sent - r->next_);
    return std::min<std::uint64_t>(most, state_->ring.size());
}

void Broadcast::set_aside_slow(std::uint64_t behind) {
    std::lock_guard lock(state_->mutex);
    for (Receiver* r : state_->receivers)
        if (state_->sent - r->next_ >= behind) r->aside_ = std::max<std::uint64_t>(behind, 1);
}

std::unique_ptr<Receiver> Broadcast::subscribe(asio::any_io_executor executor) {
    auto waiter = std::make_shared<Receiver::Waiter>(std::move(executor));
    std::lock_guard lock(state_->mutex);
    std::unique_ptr<Receiver> receiver(new Receiver(state_, std::move(waiter), state_->sent));
    state_->receivers.push_back(receiver.get());
    return receiver;
}

Receiver::Receiver(std::shared_ptr<Broadcast::State> state, std::shared_ptr<Waiter> waiter, std::uint64_t next)
    : state_(std::move(state)), waiter_(std::move(waiter)), next_(next), written_(next) {}

Receiver::~Receiver() {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiting, waiter_);
    std::erase(state_->receivers, this);
}

void Receiver::written() {
    std::lock_guard lock(state_->mutex);
    written_ = next_;
}

Receiver::Take Receiver::try_take() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t cap = state_->ring.size();
    const std::uint64_t oldest = state_->sent > cap ? state_->sent - cap : 0;
    if (next_ < oldest) {
        Take t{Take::Kind::lagged, {}, oldest - next_};
        next_ = oldest;
        return t;
    }
    if (next_ == state_->sent) return Take{Take::Kind::empty, {}, 0};
    auto msg = state_->ring[next_ % cap];
    ++next_;
    if (aside_ != 0 && state_->sent - next_ < aside_) aside_ = 0;
    return Take{Take::Kind::message, *msg, 0};
}

asio::awaitable<bool> Receiver::wait(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(state_->mutex);
        if (next_ != state_->sent) co_return true;
        // Registered under the lock, waited on before this strand runs anything else: a send
        // after this point posts a cancel that finds the wait below already started.
        state_->waiting.push_back(waiter_);
    }
    waiter_->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await waiter_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return true;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiting, waiter_);
    co_return next_ != state_->sent;
}

}  // namespace tarnwick::web_sse
