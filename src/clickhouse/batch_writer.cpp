// The batching writer's queue and its sending task.
#include "clickhouse/batch_writer.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace tarnwick::clickhouse {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// While draining, a failed batch is tried again soon: the process is about to end.
constexpr auto DRAIN_PAUSE = std::chrono::milliseconds(200);
constexpr auto DRAIN_POLL = std::chrono::milliseconds(10);

struct Waiting {
    Clock::time_point since;
    std::string bytes;
};

}  // namespace

struct BatchWriter::State {
    State(const asio::any_io_executor& executor, Client c, std::string s, BatchTexts t, BatchLimits l)
        : strand(asio::make_strand(executor)),
          timer(strand),
          client(std::move(c)),
          statement(std::move(s)),
          texts(t),
          limits(l) {}

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;  // touched only on the strand
    const Client client;
    const std::string statement;
    const BatchTexts texts;
    const BatchLimits limits;

    mutable std::mutex mutex;  // guards everything below
    std::deque<Waiting> rows;  // not yet sent, oldest first
    std::size_t in_flight = 0;
    std::size_t retry_rows = 0;  // the leading rows are a failed batch, sent again as it was
    Clock::time_point retry_at;  // no batch before this, unless draining
    std::size_t dropped = 0;  // since the last batch went out
    bool draining = false;
    bool stopped = false;

    // What the task does next: send `batch`, or wait until `until` (or a wake-up).
    struct Step {
        bool stop = false;
        std::vector<std::string> batch;
        std::size_t dropped = 0;
        Clock::time_point until = Clock::time_point::max();
    };

    Step next_step() {
        std::lock_guard lock(mutex);
        Step step;
        if (stopped) {
            step.stop = true;
            return step;
        }
        if (rows.empty()) return step;
        auto now = Clock::now();
        // After a failure nothing goes before the pause is over, also when the bound dropped
        // the whole failed batch meanwhile.
        if (!draining && now < retry_at) {
            step.until = retry_at;
            return step;
        }
        std::size_t take = 0;
        if (retry_rows > 0) {
            take = retry_rows;
        } else if (draining || rows.size() >= limits.batch_rows || now >= rows.front().since + limits.max_wait) {
            take = std::min(limits.batch_rows, rows.size());
        } else {
            step.until = rows.front().since + limits.max_wait;
        }
        if (take == 0) return step;
        step.batch.reserve(take);
        for (std::size_t i = 0; i < take; ++i) {
            step.batch.push_back(std::move(rows.front().bytes));
            rows.pop_front();
        }
        in_flight = take;
        retry_rows = 0;
        step.dropped = std::exchange(dropped, 0);
        return step;
    }

    // A failed batch goes back to the front, to be sent again as it was after `pause`.
    void put_back(std::vector<std::string> batch, std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        std::vector<Waiting> back;
        back.reserve(batch.size());
        for (auto& bytes : batch) back.push_back(Waiting{now, std::move(bytes)});
        rows.insert(rows.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
        retry_rows = back.size();
        retry_at = now + (draining ? std::min<std::chrono::milliseconds>(pause, DRAIN_PAUSE) : pause);
        in_flight = 0;
    }

    void stored() {
        std::lock_guard lock(mutex);
        in_flight = 0;
    }

    bool is_stopped() const {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

namespace {

void wake(const std::shared_ptr<BatchWriter::State>& state) {
    asio::post(state->strand, [state] { state->timer.cancel(); });
}

asio::awaitable<void> send_batches(std::shared_ptr<BatchWriter::State> s) {
    const BatchTexts& texts = s->texts;
    std::chrono::milliseconds pause = s->limits.first_pause;
    for (;;) {
        auto step = s->next_step();
        if (step.stop) co_return;
        if (step.batch.empty()) {
            boost::system::error_code ec;
            s->timer.expires_at(step.until);
            co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (step.dropped > 0)
            LOG_ERROR(texts.target, "Dropped {} {} rows: more than {} rows were waiting to be stored", step.dropped,
                      texts.kind, s->limits.max_rows);

        std::string body;
        std::size_t bytes = 0;
        for (const auto& row : step.batch) bytes += row.size();
        body.reserve(bytes);
        for (const auto& row : step.batch) body += row;
        auto sent = co_await s->client.insert_bytes(s->statement, std::move(body));
        if (s->is_stopped()) co_return;
        if (sent) {
            s->stored();
            pause = s->limits.first_pause;
            for (std::size_t i = 0; i < step.batch.size(); ++i) LOG_INFO(texts.target, "{}", texts.inserted);
            continue;
        }
        const std::size_t size = step.batch.size();
        s->put_back(std::move(step.batch), pause);
        LOG_ERROR(texts.target, "{}: {} (batch of {} rows; trying again in {} ms)", texts.end_failed,
                  sent.error().chain(), size, pause.count());
        pause = std::min(pause * 2, s->limits.max_pause);
    }
}

}  // namespace

BatchWriter::BatchWriter(const asio::any_io_executor& executor, Client client, std::string statement,
                         BatchTexts texts, BatchLimits limits)
    : state_(std::make_shared<State>(executor, std::move(client), std::move(statement), texts, limits)) {
    const char* target = texts.target;
    asio::co_spawn(state_->strand, send_batches(state_), [target](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            LOG_ERROR(target, "the insert task ended by an exception: {}", e.what());
        }
    });
}

BatchWriter::~BatchWriter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    wake(state_);
}

void BatchWriter::add(std::string row) {
    auto& s = *state_;
    bool due = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) return;
        if (s.rows.size() + s.in_flight >= s.limits.max_rows) {
            ++s.dropped;
            if (s.rows.empty()) return;  // everything held is in flight: the newest row goes
            s.rows.pop_front();
            if (s.retry_rows > 0) --s.retry_rows;
        }
        s.rows.push_back(Waiting{Clock::now(), std::move(row)});
        due = s.rows.size() == 1 || s.rows.size() == s.limits.batch_rows || s.draining;
    }
    if (due) wake(state_);
}

void BatchWriter::start_draining() {
    {
        std::lock_guard lock(state_->mutex);
        state_->draining = true;
    }
    wake(state_);
}

std::size_t BatchWriter::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->rows.size() + state_->in_flight;
}

asio::awaitable<std::size_t> BatchWriter::drain(Clock::time_point deadline) {
    start_draining();
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
        std::size_t left = held();
        if (left == 0) co_return 0;
        if (Clock::now() >= deadline) {
            LOG_ERROR(state_->texts.target, "{} {} rows not stored before the end", left, state_->texts.kind);
            co_return left;
        }
        poll.expires_after(DRAIN_POLL);
        boost::system::error_code ec;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tarnwick::clickhouse
