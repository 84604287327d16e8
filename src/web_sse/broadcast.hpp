// A broadcast channel of texts over a fixed ring: sending never waits, a receiver that falls
// more than the ring behind is told how many messages it lost and goes on with the oldest held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::web_sse {

class Receiver;

class Broadcast {
public:
    // The ring holds `capacity` rounded up to the next power of two.
    explicit Broadcast(std::size_t capacity);

    std::size_t capacity() const;

    // Hands the text to every receiver that exists now. Returns how many that is; with none the
    // text is dropped and 0 is returned.
    std::size_t send(std::string text);

    // Whether every receiver has written out every message sent so far (Receiver::written).
    bool all_written() const;

    // How many messages the receiver furthest behind has not taken yet, at most the capacity;
    // receivers set aside as slow are left out.
    std::uint64_t backlog() const;

    // Sets aside every receiver `behind` or more messages behind: backlog() leaves it out until it
    // has taken enough to be fewer than `behind` behind again, which the stream of a client that
    // stopped reading never does.
    void set_aside_slow(std::uint64_t behind);

    // A receiver that gets every message sent from now on. `executor` must run the receiver's
    // waits one at a time (the connection's strand); wake-ups are posted to it.
    std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor executor);

    struct State;

private:
    std::shared_ptr<State> state_;
};

class Receiver {
public:
    struct Take {
        enum class Kind { message, lagged, empty } kind;
        std::string text;           // kind message
        std::uint64_t skipped = 0;  // kind lagged: messages overwritten before this receiver read them
    };

    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The next message, the news of a lag, or nothing; never waits.
    Take try_take();

    // Returns when a message may be ready (true) or when `deadline` passes (false). Wake-ups may
    // be spurious: take again.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline);

    // The messages taken so far are written out to the client.
    void written();

    struct Waiter;

private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Broadcast::State> state, std::shared_ptr<Waiter> waiter, std::uint64_t next);

    std::shared_ptr<Broadcast::State> state_;
    std::shared_ptr<Waiter> waiter_;
    std::uint64_t next_;
    std::uint64_t written_;  // under the channel's lock
    std::uint64_t aside_ = 0;  // under the channel's lock: set aside while this many or more behind
};

}  // namespace tarnwick::web_sse
