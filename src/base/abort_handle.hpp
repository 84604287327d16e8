// A task that can be aborted from outside: it runs on a strand of its own, and an abort is a
// terminal cancellation delivered on that strand, so the task stops at its next suspension point
// and never races with the signal.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick {

class AbortHandle {
public:
    AbortHandle() = default;

    // Asks the task to stop; does not wait for it. Whatever it has done so far stays done.
    void abort() const;
    // True once the task has ended (finished, failed or aborted).
    bool finished() const;

    struct State;

private:
    friend AbortHandle spawn_abortable(boost::asio::any_io_executor, std::function<boost::asio::awaitable<void>()>);
    std::shared_ptr<State> state_;
};

// Starts `body()` on a new strand of `executor`.
AbortHandle spawn_abortable(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> body);

}  // namespace tarnwick
