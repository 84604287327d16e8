// Fair asynchronous read-write lock for coroutines on the shared io_context, and a value that can
// only be reached through one.
//
// Waiters are served strictly in arrival order: a waiting writer holds back every reader that
// arrives after it, so a writer waits only for the readers already in.
//
// A waiting coroutine may be cancelled (any cancellation type): it leaves the queue and the lock
// moves on. As everywhere in Asio, a coroutine that is cancelled while the pool runs it must live
// on a strand, so the signal and its resumption never race.
//
// GCC 12 copies the result of a co_await inside ?: and destroys it twice; a guard obtained that
// way is released early. Take guards with plain statements (`g = co_await lock.write();`).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tarnwick {

class AsyncRwLock {
public:
    // Holds the lock in one mode until destroyed, moved from or unlocked.
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                lock_ = std::exchange(other.lock_, nullptr);
                exclusive_ = other.exclusive_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        explicit operator bool() const noexcept { return lock_ != nullptr; }
        bool exclusive() const noexcept { return exclusive_; }
        void unlock() noexcept {
            if (auto* lock = std::exchange(lock_, nullptr)) lock->release(exclusive_);
        }

    private:
        friend class AsyncRwLock;
        Guard(AsyncRwLock* lock, bool exclusive) noexcept : lock_(lock), exclusive_(exclusive) {}

        AsyncRwLock* lock_ = nullptr;
        bool exclusive_ = false;
    };

    AsyncRwLock();
    ~AsyncRwLock();  // must outlive every guard and waiter
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Shared access. Cancelling the waiting coroutine (any cancellation type) takes it out of the
    // queue and throws boost::system::system_error with operation_aborted.
    boost::asio::awaitable<Guard> read();
    // Exclusive access; cancellation as for read().
    boost::asio::awaitable<Guard> write();

private:
    struct Waiter;
    struct Completion;
    struct CancelWait;
    boost::asio::awaitable<Guard> acquire(bool exclusive);
    bool try_take(bool exclusive);  // mutex held
    void enqueue(const std::shared_ptr<Waiter>& waiter);
    void cancel(const std::shared_ptr<Waiter>& waiter);
    void release(bool exclusive) noexcept;
    void grant_front(std::list<Completion>& ready);  // mutex held
    static void deliver(std::list<Completion>& ready);

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::list<std::shared_ptr<Waiter>> queue_;
};

// A value reached only through its lock; readers get const access, the writer exclusive access.
template <class T>
class RwLocked {
public:
    template <class Access>
    class [[nodiscard]] Ref {
    public:
        Ref(Ref&& other) noexcept : guard_(std::move(other.guard_)), value_(std::exchange(other.value_, nullptr)) {}
        Ref& operator=(Ref&& other) noexcept {
            guard_ = std::move(other.guard_);
            value_ = std::exchange(other.value_, nullptr);
            return *this;
        }

        explicit operator bool() const noexcept { return value_ != nullptr; }
        Access& operator*() const noexcept { return *value_; }
        Access* operator->() const noexcept { return value_; }
        void unlock() noexcept {
            guard_.unlock();
            value_ = nullptr;
        }

    private:
        friend class RwLocked;
        Ref(AsyncRwLock::Guard guard, Access* value) noexcept : guard_(std::move(guard)), value_(value) {}
        AsyncRwLock::Guard guard_;
        Access* value_;
    };
    using ReadRef = Ref<const T>;
    using WriteRef = Ref<T>;

    template <class... Args>
    explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<ReadRef> read() {
        AsyncRwLock::Guard guard = co_await lock_.read();
        co_return ReadRef(std::move(guard), &value_);
    }
    boost::asio::awaitable<WriteRef> write() {
        AsyncRwLock::Guard guard = co_await lock_.write();
        co_return WriteRef(std::move(guard), &value_);
    }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace tarnwick
