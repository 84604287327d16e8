// The fair read-write lock: one FIFO queue of suspended coroutines, granted in arrival order.
//
// A grant travels to its coroutine as a posted function that owns the guard: if that function is
// destroyed unrun (its io_context shut down, the coroutine torn down) the guard goes with it and
// the lock is released, never left held by nobody.
#include "base/async_rwlock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The suspended coroutine's completion handler, type-erased.
struct LockHandlerBase {
    virtual ~LockHandlerBase() = default;
    virtual void complete(error_code ec, AsyncRwLock::Guard guard) = 0;
};

template <class Handler>
struct LockHandlerOf final : LockHandlerBase {
    explicit LockHandlerOf(Handler&& h) : handler(std::move(h)) {}
    void complete(error_code ec, AsyncRwLock::Guard guard) override { std::move(handler)(ec, std::move(guard)); }
    Handler handler;
};

using LockHandler = std::unique_ptr<LockHandlerBase>;

}  // namespace

struct AsyncRwLock::Waiter {
    enum class State { starting, queued, done, cancelled_early };

    bool exclusive = false;
    State state = State::starting;
    std::list<std::shared_ptr<Waiter>>::iterator position;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    LockHandler handler;
};

// Resumes one waiter on its own executor. Members are destroyed guard first, so an unrun
// completion gives the lock back before its coroutine goes away.
struct AsyncRwLock::Completion {
    asio::any_io_executor executor;
    LockHandler handler;
    asio::cancellation_slot slot;
    error_code ec;
    Guard guard;

    void operator()() {
        // On the coroutine's executor, where its cancellation signals are emitted.
        if (slot.is_connected()) slot.clear();
        LockHandler h = std::move(handler);
        h->complete(ec, std::move(guard));
    }
};

struct AsyncRwLock::CancelWait {
    AsyncRwLock* lock;
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        if (auto w = waiter.lock()) lock->cancel(w);
    }
};

AsyncRwLock::AsyncRwLock() = default;
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() { return acquire(false); }
asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() { return acquire(true); }

bool AsyncRwLock::try_take(bool exclusive) {
    if (!queue_.empty() || writer_) return false;
    if (exclusive) {
        if (readers_ > 0) return false;
        writer_ = true;
    } else {
        ++readers_;
    }
    return true;
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (try_take(exclusive)) co_return Guard(this, exclusive);
    }
    auto initiate = [this, exclusive](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        waiter->exclusive = exclusive;
        waiter->executor = asio::get_associated_executor(handler);
        waiter->slot = asio::get_associated_cancellation_slot(handler);
        if (waiter->slot.is_connected()) waiter->slot.template emplace<CancelWait>(CancelWait{this, waiter});
        waiter->handler = std::make_unique<LockHandlerOf<decltype(handler)>>(std::move(handler));
        enqueue(waiter);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code, Guard)>(
        initiate, asio::use_awaitable);
}

void AsyncRwLock::enqueue(const std::shared_ptr<Waiter>& waiter) {
    std::list<Completion> ready;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (waiter->state == Waiter::State::cancelled_early) {
            waiter->state = Waiter::State::done;
            ready.push_back(Completion{waiter->executor, std::move(waiter->handler), waiter->slot,
                                       asio::error::operation_aborted, Guard()});
        } else {
            waiter->state = Waiter::State::queued;
            waiter->position = queue_.insert(queue_.end(), waiter);
            grant_front(ready);
        }
    }
    deliver(ready);
}

void AsyncRwLock::cancel(const std::shared_ptr<Waiter>& waiter) {
    std::list<Completion> ready;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        switch (waiter->state) {
            case Waiter::State::starting: waiter->state = Waiter::State::cancelled_early; return;
            case Waiter::State::queued:
                queue_.erase(waiter->position);
                waiter->state = Waiter::State::done;
                ready.push_back(Completion{waiter->executor, std::move(waiter->handler), waiter->slot,
                                           asio::error::operation_aborted, Guard()});
                // A writer leaving the front may let the readers behind it in.
                grant_front(ready);
                break;
            case Waiter::State::done:
            case Waiter::State::cancelled_early: return;
        }
    }
    deliver(ready);
}

void AsyncRwLock::release(bool exclusive) noexcept {
    std::list<Completion> ready;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (exclusive) writer_ = false;
        else --readers_;
        grant_front(ready);
    }
    deliver(ready);
}

void AsyncRwLock::grant_front(std::list<Completion>& ready) {
    while (!queue_.empty()) {
        const std::shared_ptr<Waiter>& front = queue_.front();
        if (writer_ || (front->exclusive && readers_ > 0)) return;
        if (front->exclusive) writer_ = true;
        else ++readers_;
        front->state = Waiter::State::done;
        ready.push_back(Completion{front->executor, std::move(front->handler), front->slot, error_code(),
                                   Guard(this, front->exclusive)});
        queue_.pop_front();
    }
}

// Outside the mutex: a completion destroyed here releases its guard, which takes the mutex.
void AsyncRwLock::deliver(std::list<Completion>& ready) {
    while (!ready.empty()) {
        Completion c = std::move(ready.front());
        ready.pop_front();
        const asio::any_io_executor executor = c.executor;
        asio::post(executor, std::move(c));
    }
}

}  // namespace tarnwick
