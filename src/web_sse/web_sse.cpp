// Live events. Producers run inside the alarm engine's tasks, so everything they do is a
// string build and one non-waiting send.
#include "web_sse/web_sse.hpp"

#include <cstdio>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/poll.hpp"

namespace tarnwick::web_sse {

namespace asio = boost::asio;

Broadcast& SSE_SENDER() {
    static Broadcast sender(SSE_CAPACITY);
    return sender;
}

std::string live_message(std::string_view type, std::string_view data_json) {
    std::string out;
    out.reserve(data_json.size() + type.size() + 20);
    out += "{\"data\":";
    out += data_json;
    out += ",\"type\":\"";
    out += type;
    out += "\"}";
    return out;
}

void notify_new_alarm_record(std::string record_json) {
    SSE_SENDER().send(live_message("new_alarm_record", record_json));
}

void notify_new_alarm_action(std::string action_json) {
    SSE_SENDER().send(live_message("new_alarm_action", action_json));
}

void notify_alarm_settings_updated(std::string rules_json) {
    SSE_SENDER().send(live_message("alarm_settings_updated", rules_json));
}

std::string sse_event(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (;;) {
        auto nl = text.find('\n');
        out += "data: ";
        out += text.substr(0, nl);
        out += '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    out += '\n';
    return out;
}

std::string lag_line(std::uint64_t skipped) {
    return "SSE stream lagged, skipped " + std::to_string(skipped) + " messages\n";
}

asio::awaitable<void> wait_live_events_written(std::chrono::steady_clock::time_point deadline) {
    co_await poll_until([] { return SSE_SENDER().all_written(); }, deadline, std::chrono::milliseconds(10));
}

asio::awaitable<void> sse_event_stream(Receiver& receiver, http::ChunkWriter write,
                                       std::chrono::steady_clock::duration keep_alive) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + keep_alive;
    for (;;) {
        auto take = receiver.try_take();
        switch (take.kind) {
            case Receiver::Take::Kind::message:
                if (!co_await write(sse_event(take.text))) co_return;
                receiver.written();
                deadline = clock::now() + keep_alive;
                break;
            case Receiver::Take::Kind::lagged: {
                auto line = lag_line(take.skipped);
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
                break;
            }
            case Receiver::Take::Kind::empty:
                if (co_await receiver.wait(deadline)) break;
                if (!co_await write(":\n\n")) co_return;
                deadline = clock::now() + keep_alive;
                break;
        }
    }
}

http::Handler make_web_sse_handler(Broadcast& channel, std::chrono::steady_clock::duration keep_alive) {
    return [&channel, keep_alive](http::Request) -> asio::awaitable<http::Response> {
        std::shared_ptr<Receiver> receiver = channel.subscribe(co_await asio::this_coro::executor);
        http::Response res;
        res.status = 200;
        res.set_header("content-type", "text/event-stream");
        res.set_header("cache-control", "no-cache");
        res.stream = [receiver, keep_alive](http::ChunkWriter write) -> asio::awaitable<void> {
            co_await sse_event_stream(*receiver, std::move(write), keep_alive);
        };
        co_return res;
    };
}

asio::awaitable<http::Response> web_sse_handler(http::Request req) {
    static const http::Handler handler = make_web_sse_handler(SSE_SENDER(), SSE_KEEP_ALIVE);
    co_return co_await handler(std::move(req));
}

}  // namespace tarnwick::web_sse
