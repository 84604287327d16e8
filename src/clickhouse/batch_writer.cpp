// The batching writer's queue and its sending task.
#include "clickhouse/batch_writer.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/object_id.hpp"
#include "base/poll.hpp"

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
    std::uint64_t seq;  // of a watched row; 0 for the others
};

}  // namespace

// The refusals that sending again cannot cure, by the server's exception code.
InsertFault insert_fault(int exception_code) {
    switch (exception_code) {
        // The statement itself: a missing database, table or column, a wrong statement or format.
        case 8:
        case 10:
        case 16:
        case 20:
        case 43:
        case 47:
        case 60:
        case 62:
        case 73:
        case 81: return InsertFault::statement;
        // The rows: data that does not read as the columns' types, or values the table refuses.
        case 6:
        case 25:
        case 26:
        case 27:
        case 32:
        case 33:
        case 38:
        case 41:
        case 53:
        case 69:
        case 70:
        case 72:
        case 117:
        case 128:
        case 131:
        case 321:
        case 349:
        case 469: return InsertFault::rows;
        // Everything else, a failure to reach the server included, may pass: connection, time-out,
        // overload, memory, too many parts, credentials the operator may set right.
        default: return InsertFault::transient;
    }
}

struct BatchWriter::State {
    State(const asio::any_io_executor& executor, Client c, std::string s, BatchTexts t, BatchLimits l, Settings se)
        : strand(asio::make_strand(executor)),
          timer(strand),
          late_timer(strand),
          client(std::move(c)),
          statement(std::move(s)),
          settings(std::move(se)),
          texts(t),
          limits(l) {}

    // Rows sent together under one deduplication token. A batch is one piece until the server
    // refuses its rows; then it is stored in halves, each with a token of its own.
    struct Piece {
        std::vector<std::string> rows;
        std::vector<std::uint64_t> seqs;  // beside `rows`
        std::string token;
    };

    // A watched row's listener, until the row is let go.
    struct Watch {
        RowCallback on_event;
        bool told_failed = false;
    };
    using Calls = std::vector<std::pair<RowCallback, RowEvent>>;

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;        // touched only on the strand
    asio::steady_timer late_timer;   // the INSERT in flight going unanswered; on the strand too
    std::uint64_t insert_count = 0;  // INSERTs sent; a late handler of an earlier one does nothing
    const Client client;
    const std::string statement;
    const Settings settings;
    const BatchTexts texts;
    const BatchLimits limits;

    mutable std::mutex mutex;  // guards everything below
    std::deque<Waiting> rows;  // in no batch yet, oldest first
    // The pieces of the batch being stored, oldest first: a failed piece is sent again as it
    // was, with its token, so a server that did store it the first time stores it once.
    std::deque<Piece> pending;
    std::size_t pending_rows = 0;
    std::size_t in_flight = 0;
    // A stored piece's success lines are being written: no longer held, but a drain waits for them
    // so that the process does not end halfway through them.
    bool reporting = false;
    Clock::time_point retry_at;   // no piece before this
    Clock::time_point failed_at;  // when the last piece was put back
    std::size_t hurried = 0;      // callers waiting for rows to be stored
    std::size_t dropped = 0;      // since the last batch went out
    bool draining = false;
    bool stopped = false;
    // An INSERT failed and none was stored since: rows that come now are told `failed` at once.
    bool failing = false;
    std::uint64_t last_seq = 0;
    // The watched rows held, by seq: in the order they came, which is the order they are told in.
    std::map<std::uint64_t, Watch> watched;

    // Under the lock: what to tell of the rows `seqs` (0s skipped). `failed` goes once per row;
    // the final events let the row go.
    void tell(const std::vector<std::uint64_t>& seqs, RowEvent event, Calls& calls) {
        for (std::uint64_t seq : seqs) tell(seq, event, calls);
    }
    void tell(std::uint64_t seq, RowEvent event, Calls& calls) {
        if (seq == 0) return;
        auto it = watched.find(seq);
        if (it == watched.end()) return;
        if (event != RowEvent::failed) {
            calls.emplace_back(std::move(it->second.on_event), event);
            watched.erase(it);
        } else if (!it->second.told_failed) {
            it->second.told_failed = true;
            calls.emplace_back(it->second.on_event, event);
        }
    }
    // Under the lock: `failed` for every watched row held that has not heard it.
    void tell_all_failed(Calls& calls) {
        for (auto& [seq, watch] : watched) {
            if (watch.told_failed) continue;
            watch.told_failed = true;
            calls.emplace_back(watch.on_event, RowEvent::failed);
        }
    }

    // What the task does next: send `piece`, or wait until `until` (or a wake-up).
    struct Step {
        bool stop = false;
        Piece piece;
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
        if (rows.empty() && pending.empty()) return step;
        auto now = Clock::now();
        // After a failure nothing goes before the pause is over, also when the bound dropped
        // the whole failed batch meanwhile.
        if (now < retry_at) {
            step.until = retry_at;
            return step;
        }
        if (!pending.empty()) {
            step.piece = std::move(pending.front());
            pending.pop_front();
            pending_rows -= step.piece.rows.size();
        } else if (draining || rows.size() >= limits.batch_rows || now >= rows.front().since + limits.max_wait) {
            std::size_t take = std::min(limits.batch_rows, rows.size());
            step.piece.rows.reserve(take);
            step.piece.seqs.reserve(take);
            for (std::size_t i = 0; i < take; ++i) {
                step.piece.rows.push_back(std::move(rows.front().bytes));
                step.piece.seqs.push_back(rows.front().seq);
                rows.pop_front();
            }
            step.piece.token = new_object_id();
        } else {
            step.until = rows.front().since + limits.max_wait;
            return step;
        }
        in_flight = step.piece.rows.size();
        step.dropped = std::exchange(dropped, 0);
        return step;
    }

    // Pieces go back to the front, to be sent after `pause`; the pause that applies is returned.
    std::chrono::milliseconds put_back(std::vector<Piece> pieces, std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex);
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            pending_rows += it->rows.size();
            pending.push_front(std::move(*it));
        }
        if (hurried > 0) pause = std::min(pause, limits.hurried_pause);
        if (draining) pause = std::min<std::chrono::milliseconds>(pause, DRAIN_PAUSE);
        failed_at = Clock::now();
        retry_at = failed_at + pause;
        in_flight = 0;
        return pause;
    }

    // The piece in flight is stored, or dropped; whether the batch it came from is done.
    bool settled(const Piece& piece, RowEvent event, Calls& calls) {
        std::lock_guard lock(mutex);
        in_flight = 0;
        reporting = event == RowEvent::stored;
        if (event == RowEvent::stored) failing = false;
        tell(piece.seqs, event, calls);
        return pending.empty();
    }

    // The INSERT in flight has gone unanswered too long: the watched rows hear it as a failure, and
    // the writer counts as failing until an INSERT is stored. False when it has ended meanwhile.
    bool gone_late(std::uint64_t insert, Calls& calls) {
        std::lock_guard lock(mutex);
        if (stopped || insert != insert_count || in_flight == 0) return false;
        failing = true;
        tell_all_failed(calls);
        return true;
    }

    // An INSERT failed on the way: every watched row held hears it.
    void failed(Calls& calls) {
        std::lock_guard lock(mutex);
        failing = true;
        tell_all_failed(calls);
    }

    void reported() {
        std::lock_guard lock(mutex);
        reporting = false;
    }

    // The oldest row that is not in flight goes, to make room for a new one.
    bool drop_oldest(Calls& calls) {
        if (!pending.empty()) {
            auto& first = pending.front();
            tell(first.seqs.front(), RowEvent::dropped, calls);
            first.rows.erase(first.rows.begin());
            first.seqs.erase(first.seqs.begin());
            if (first.rows.empty()) pending.pop_front();
            --pending_rows;
            return true;
        }
        if (rows.empty()) return false;
        tell(rows.front().seq, RowEvent::dropped, calls);
        rows.pop_front();
        return true;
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

void call(BatchWriter::State::Calls& calls) {
    for (auto& [on_event, event] : calls) on_event(event);
    calls.clear();
}

// The halves of a piece whose rows the server refused, each with a token made from the piece's.
std::vector<BatchWriter::State::Piece> halves(BatchWriter::State::Piece piece) {
    const std::size_t half = piece.rows.size() / 2;
    std::vector<BatchWriter::State::Piece> out(2);
    const auto middle = static_cast<std::ptrdiff_t>(half);
    out[0].rows.assign(std::make_move_iterator(piece.rows.begin()),
                       std::make_move_iterator(piece.rows.begin() + middle));
    out[1].rows.assign(std::make_move_iterator(piece.rows.begin() + middle), std::make_move_iterator(piece.rows.end()));
    out[0].seqs.assign(piece.seqs.begin(), piece.seqs.begin() + middle);
    out[1].seqs.assign(piece.seqs.begin() + middle, piece.seqs.end());
    out[0].token = piece.token + ".0";
    out[1].token = piece.token + ".1";
    return out;
}

// Before an INSERT is sent: if the server has not answered it within `late_after`, the watched rows
// are told `failed` then, not at the client's time-out, and the INSERT goes on waiting.
void watch_for_late_answer(const std::shared_ptr<BatchWriter::State>& s, std::size_t rows) {
    const auto late_after = s->limits.late_after;
    if (late_after <= std::chrono::milliseconds::zero()) return;
    s->late_timer.expires_after(late_after);
    s->late_timer.async_wait([s, rows, late_after, insert = s->insert_count](boost::system::error_code ec) {
        BatchWriter::State::Calls calls;
        if (ec || !s->gone_late(insert, calls)) return;
        LOG_ERROR(s->texts.target, "No answer to the {} insert within {} ms (batch of {} rows); still waiting for it",
                  s->texts.kind, late_after.count(), rows);
        call(calls);
    });
}

asio::awaitable<void> send_batches(std::shared_ptr<BatchWriter::State> s) {
    const BatchTexts& texts = s->texts;
    std::chrono::milliseconds pause = s->limits.first_pause;
    std::size_t refused = 0;  // rows of the current batch dropped on the server's refusal
    std::string refusal;      // ... and the last reason given
    BatchWriter::State::Calls calls;
    for (;;) {
        auto step = s->next_step();
        if (step.stop) co_return;
        if (step.piece.rows.empty()) {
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
        for (const auto& row : step.piece.rows) bytes += row.size();
        body.reserve(bytes);
        for (const auto& row : step.piece.rows) body += row;
        const std::size_t size = step.piece.rows.size();
        watch_for_late_answer(s, size);
        auto sent = co_await s->client.insert_once(s->statement, std::move(body), step.piece.token, s->settings);
        ++s->insert_count;  // on the strand, like the late handler: one that is due now does nothing
        s->late_timer.cancel();
        if (s->is_stopped()) co_return;
        bool batch_done = false;
        if (sent.result) {
            pause = s->limits.first_pause;
            batch_done = s->settled(step.piece, RowEvent::stored, calls);  // before the lines: no longer held
            for (std::size_t i = 0; i < size; ++i) LOG_INFO(texts.target, "{}", texts.inserted);
            call(calls);
            s->reported();
        } else {
            const auto fault = insert_fault(sent.exception_code);
            const std::string why = sent.result.error().chain();
            if (fault == InsertFault::transient) {
                std::vector<BatchWriter::State::Piece> again;
                again.push_back(std::move(step.piece));
                auto waited = s->put_back(std::move(again), pause);
                LOG_ERROR(texts.target, "{}: {} (batch of {} rows; trying again in {} ms)", texts.end_failed, why, size,
                          waited.count());
                s->failed(calls);
                call(calls);
                pause = std::min(pause * 2, s->limits.max_pause);
                continue;
            }
            // Sending these rows again would be refused again: the rows at fault are found by
            // halving, dropped, and the others stored.
            if (fault == InsertFault::rows && size > 1) {
                if (step.piece.token.find('.') == std::string::npos)
                    LOG_ERROR(texts.target,
                              "{}: {} (batch of {} rows refused; storing it in parts to find the rows "
                              "at fault)",
                              texts.end_failed, why, size);
                s->put_back(halves(std::move(step.piece)), std::chrono::milliseconds(0));
                continue;
            }
            refused += size;
            refusal = why;
            batch_done = s->settled(step.piece, RowEvent::dropped, calls);
            call(calls);
        }
        if (batch_done && refused > 0) {
            LOG_ERROR(texts.target, "Dropped {} {} rows the server refused: {}", refused, texts.kind, refusal);
            refused = 0;
        }
    }
}

}  // namespace

BatchWriter::BatchWriter(const asio::any_io_executor& executor, Client client, std::string statement, BatchTexts texts,
                         BatchLimits limits, Settings settings)
    : state_(std::make_shared<State>(executor, std::move(client), std::move(statement), texts, limits,
                                     std::move(settings))) {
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

void BatchWriter::add(std::string row, RowCallback on_event) {
    auto& s = *state_;
    bool due = false;
    State::Calls calls;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) return;
        bool room = true;
        if (s.rows.size() + s.pending_rows + s.in_flight >= s.limits.max_rows) {
            ++s.dropped;
            room = s.drop_oldest(calls);  // when everything held is in flight, the newest row goes
        }
        if (!room) {
            if (on_event) calls.emplace_back(std::move(on_event), RowEvent::dropped);
        } else {
            std::uint64_t seq = 0;
            if (on_event) {
                seq = ++s.last_seq;
                auto& watch = s.watched[seq];
                watch.on_event = std::move(on_event);
                if (s.failing) {
                    watch.told_failed = true;
                    calls.emplace_back(watch.on_event, RowEvent::failed);
                }
            }
            s.rows.push_back(Waiting{Clock::now(), std::move(row), seq});
            due = s.rows.size() == 1 || s.rows.size() == s.limits.batch_rows || s.draining;
        }
    }
    call(calls);
    if (due) wake(state_);
}

void BatchWriter::start_draining() {
    {
        std::lock_guard lock(state_->mutex);
        state_->draining = true;
        state_->retry_at = std::min(state_->retry_at, Clock::now() + DRAIN_PAUSE);
    }
    wake(state_);
}

void BatchWriter::hurry() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->hurried;
        state_->retry_at = std::min(state_->retry_at, state_->failed_at + state_->limits.hurried_pause);
    }
    wake(state_);
}

void BatchWriter::unhurry() {
    std::lock_guard lock(state_->mutex);
    if (state_->hurried > 0) --state_->hurried;
}

std::size_t BatchWriter::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->rows.size() + state_->pending_rows + state_->in_flight;
}

asio::awaitable<std::size_t> BatchWriter::drain(Clock::time_point deadline) {
    start_draining();
    const auto stored = [this] {
        std::lock_guard lock(state_->mutex);
        return state_->rows.empty() && state_->pending_rows == 0 && state_->in_flight == 0 && !state_->reporting;
    };
    if (co_await poll_until(stored, deadline, DRAIN_POLL)) co_return 0;
    const std::size_t left = held();
    LOG_ERROR(state_->texts.target, "{} {} rows not stored before the end", left, state_->texts.kind);
    State::Calls calls;
    {
        std::lock_guard lock(state_->mutex);
        state_->tell_all_failed(calls);
    }
    call(calls);
    co_return left;
}

}  // namespace tarnwick::clickhouse
