// Fair asynchronous mutex (waiters served in arrival order) and a value reached only through one;
// the write side of the fair read-write lock, with its arrival order and cancellation.
#pragma once

#include "base/async_rwlock.hpp"

namespace tarnwick {

class AsyncMutex {
public:
    boost::asio::awaitable<AsyncRwLock::Guard> lock() { return lock_.write(); }

private:
    AsyncRwLock lock_;
};

template <class T>
class MutexLocked {
public:
    using Ref = typename RwLocked<T>::WriteRef;

    template <class... Args>
    explicit MutexLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Ref> lock() { return value_.write(); }

private:
    RwLocked<T> value_;
};

}  // namespace tarnwick
