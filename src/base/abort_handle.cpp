// Abortable tasks on strands of their own.
#include "base/abort_handle.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::task";

}  // namespace

// Shared by the handle and the completion handler through shared_ptr, so it lives until both the
// handle and the task are gone.
struct AbortHandle::State {
    explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    // Atomic because finished() may read it from any thread while the strand writes it.
    std::atomic<bool> finished{false};
};

// A default-constructed handle has no state and does nothing. Otherwise the emit is posted to the
// task's strand, where the coroutine runs, and is skipped when the task has already ended.
void AbortHandle::abort() const {
    if (!state_) return;
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

// A handle that never started a task counts as finished.
bool AbortHandle::finished() const { return !state_ || state_->finished.load(); }

AbortHandle spawn_abortable(asio::any_io_executor executor, std::function<asio::awaitable<void>()> body) {
    AbortHandle handle;
    handle.state_ = std::make_shared<AbortHandle::State>(std::move(executor));
    auto state = handle.state_;
    // The cancellation slot bound to the completion handler connects the signal to the spawned
    // coroutine, so emit on the strand reaches the suspended operation.
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       // Marked finished before the error is looked at, so every ending, clean or
                       // thrown, counts.
                       state->finished.store(true);
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                           // operation_aborted is the usual ending of a task stopped through
                           // abort(), so only other system errors are logged.
                           if (e.code() != asio::error::operation_aborted)
                               LOG_ERROR(LOG, "task ended by an exception: {}", e.what());
                       } catch (const std::exception& e) {
                           LOG_ERROR(LOG, "task ended by an exception: {}", e.what());
                       }
                   }));
    return handle;
}

}  // namespace tarnwick
