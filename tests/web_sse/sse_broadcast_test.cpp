// The live-event channel and stream: who gets what, in which order, lags and keep-alives.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "web_sse/broadcast.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick::web_sse {
namespace {

namespace asio = boost::asio;
using Kind = Receiver::Take::Kind;

std::vector<std::string> drain(Receiver& r) {
    std::vector<std::string> out;
    for (auto t = r.try_take(); t.kind == Kind::message; t = r.try_take()) out.push_back(t.text);
    return out;
}

TEST(SseBroadcast, OnlyReceiversPresentAtTheSendGetTheMessage) {
    asio::io_context ctx;
    Broadcast channel(SSE_CAPACITY);
    EXPECT_EQ(channel.capacity(), 128u);
    EXPECT_EQ(channel.send("before anyone"), 0u);

    auto a = channel.subscribe(ctx.get_executor());
    EXPECT_EQ(channel.send("one"), 1u);
    auto b = channel.subscribe(ctx.get_executor());
    EXPECT_EQ(channel.send("two"), 2u);
    EXPECT_EQ(channel.send("three"), 2u);

    EXPECT_EQ(drain(*a), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(drain(*b), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(a->try_take().kind, Kind::empty);
    b.reset();
    EXPECT_EQ(channel.send("four"), 1u);
    a.reset();
    EXPECT_EQ(channel.send("five"), 0u);
}

TEST(SseBroadcast, StalledReceiverLearnsItsLossAndGoesOnWithTheOldestHeld) {
    asio::io_context ctx;
    Broadcast channel(100);
    auto r = channel.subscribe(ctx.get_executor());
    for (int i = 0; i < 200; ++i) channel.send("m" + std::to_string(i));

    auto first = r->try_take();
    ASSERT_EQ(first.kind, Kind::lagged);
    EXPECT_EQ(first.skipped, 72u);
    auto rest = drain(*r);
    ASSERT_EQ(rest.size(), 128u);
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], "m" + std::to_string(72 + i));
}

TEST(SseBroadcast, ASlowReceiverSetAsideLeavesTheBacklogUntilItCatchesUp) {
    asio::io_context ctx;
    Broadcast channel(SSE_CAPACITY);
    auto dead = channel.subscribe(ctx.get_executor());  // never takes
    auto slow = channel.subscribe(ctx.get_executor());
    auto reader = channel.subscribe(ctx.get_executor());  // takes everything
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i) channel.send("m");
        drain(*reader);
    };
    const auto take = [](Receiver& r, int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(r.try_take().kind, Kind::message);
    };

    send(70);
    take(*slow, 10);
    EXPECT_EQ(channel.backlog(), 70u);
    channel.set_aside_slow(64);
    EXPECT_EQ(channel.backlog(), 60u) << "only the receivers 64 or more behind at that moment";
    send(30);
    EXPECT_EQ(channel.backlog(), 90u) << "one set aside once stays aside; the slow one was not";
    channel.set_aside_slow(64);
    EXPECT_EQ(channel.backlog(), 0u);
    take(*slow, 26);
    EXPECT_EQ(channel.backlog(), 0u) << "64 behind: not caught up yet";
    take(*slow, 1);
    EXPECT_EQ(channel.backlog(), 63u) << "fewer than 64 behind: counted again";
    drain(*slow);
    for (int i = 0; i < 3; ++i) {
        send(100);
        drain(*slow);
    }
    EXPECT_EQ(channel.backlog(), 0u) << "the receiver that never takes stays aside, however far behind";
    EXPECT_EQ(dead->try_take().kind, Kind::lagged);
}

// Runs the stream of one receiver on `ctx` with a writer that records what was sent and reports
// the client gone after `max_writes` pieces.
struct Recorder {
    std::vector<std::string> pieces;
    std::size_t max_writes;
    http::ChunkWriter writer() {
        return [this](std::string piece) -> asio::awaitable<bool> {
            pieces.push_back(std::move(piece));
            co_return pieces.size() < max_writes;
        };
    }
};

TEST(SseBroadcast, StreamReportsTheLagOnStderrAndSendsTheHeldMessagesInOrder) {
    asio::io_context ctx;
    Broadcast channel(SSE_CAPACITY);
    auto r = channel.subscribe(ctx.get_executor());
    for (int i = 0; i < 200; ++i) channel.send("m" + std::to_string(i));

    Recorder rec{{}, 128};
    testing::internal::CaptureStderr();
    auto done = asio::co_spawn(ctx, sse_event_stream(*r, rec.writer(), std::chrono::hours(1)), asio::use_future);
    ctx.run();
    done.get();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SSE stream lagged, skipped 72 messages\n");
    ASSERT_EQ(rec.pieces.size(), 128u);
    for (std::size_t i = 0; i < rec.pieces.size(); ++i)
        EXPECT_EQ(rec.pieces[i], "data: m" + std::to_string(72 + i) + "\n\n");
}

TEST(SseBroadcast, KeepAliveOnlyAfterAQuietInterval) {
    using namespace std::chrono_literals;
    asio::io_context ctx;
    Broadcast channel(SSE_CAPACITY);
    auto r = channel.subscribe(ctx.get_executor());
    Recorder rec{{}, 1000};
    auto stream = asio::co_spawn(ctx, sse_event_stream(*r, rec.writer(), 300ms), asio::use_future);

    // a message every 50 ms for 600 ms: never quiet for 300 ms, so no keep-alive
    std::thread producer([&] {
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(50ms);
            channel.send("tick" + std::to_string(i));
        }
    });
    ctx.run_for(650ms);
    producer.join();
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) want.push_back("data: tick" + std::to_string(i) + "\n\n");
    EXPECT_EQ(rec.pieces, want);

    // then quiet: keep-alives every 300 ms
    rec.pieces.clear();
    ctx.run_for(700ms);  // keep-alives due about 300 and 600 ms after the last tick
    EXPECT_EQ(rec.pieces, (std::vector<std::string>{":\n\n", ":\n\n"}));
    rec.max_writes = 0;  // the client goes away at the next write
    ctx.run_for(450ms);
    EXPECT_EQ(stream.wait_for(0s), std::future_status::ready);
}

TEST(SseBroadcast, EventFraming) {
    struct Case {
        std::string text, event;
    };
    const std::vector<Case> cases = {
        {R"({"data":[],"type":"alarm_settings_updated"})",
         "data: {\"data\":[],\"type\":\"alarm_settings_updated\"}\n\n"},
        {"", "data: \n\n"},
        {"a\nb", "data: a\ndata: b\n\n"},
        {"a\n", "data: a\ndata: \n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sse_event(c.text), c.event);
    EXPECT_EQ(lag_line(72), "SSE stream lagged, skipped 72 messages\n");
}

TEST(SseBroadcast, ProducersPutTheTypedMessageOnTheProcessChannel) {
    asio::io_context ctx;
    notify_new_alarm_action(R"({"created_at":1})");  // nobody listens: dropped
    auto r = SSE_SENDER().subscribe(ctx.get_executor());
    notify_new_alarm_record(R"({"alarm_id":"a","data":0.10000000149011612})");
    notify_new_alarm_action(R"({"created_at":1,"record_id":"r","remark":"","status":"resolved"})");
    notify_alarm_settings_updated("[]");
    EXPECT_EQ(
        drain(*r),
        (std::vector<std::string>{
            R"({"data":{"alarm_id":"a","data":0.10000000149011612},"type":"new_alarm_record"})",
            R"({"data":{"created_at":1,"record_id":"r","remark":"","status":"resolved"},"type":"new_alarm_action"})",
            R"({"data":[],"type":"alarm_settings_updated"})",
        }));
    EXPECT_EQ(SSE_SENDER().capacity(), 128u);
}

}  // namespace
}  // namespace tarnwick::web_sse
