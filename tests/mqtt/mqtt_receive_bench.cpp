// Incoming publishes: the decoder alone, and decode + dispatch through a real broker.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backends.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/event_loop.hpp"
#include "mqtt/options.hpp"
#include "mqtt_test_support.hpp"
#include "process.hpp"

namespace tarnwick::mqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// About the size of one position report of the gateway.
const std::string PAYLOAD =
    R"({"type":"position","data":[{"mac":20231,"ts":1714568645123,"located_by":1,"reliability":90,"sos":0,)"
    R"("battery":87,"area":3,"fence":12,"latitude":31.2304,"longitude":121.4737,"height":1.5,"speed":0.4,)"
    R"("custom_data":[1.0,2.0]}]})";

// Messages seen by the handler; wakes the waiting thread only when its target is reached.
class Counter {
public:
    // Counts with a relaxed increment and takes the mutex only once the count reaches the waiter's
    // target; notifying under the lock keeps a waiter that has checked its predicate but not yet
    // blocked from missing the wakeup.
    void add() {
        auto n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n >= target_.load(std::memory_order_relaxed)) {
            std::lock_guard lock(m_);
            cv_.notify_all();
        }
    }
    std::uint64_t count() const { return count_.load(); }
    // Only one waiter at a time is supported, since target_ holds a single value; returns false if
    // the limit passes first, e.g. start 40000 plus batch 20000 waits for the count to reach
    // 60000.
    bool wait_until(std::uint64_t target, std::chrono::seconds limit) {
        target_ = target;
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return count_.load() >= target; });
    }

private:
    std::atomic<std::uint64_t> count_{0};
    // Starts at the largest value so that add() never takes the lock before a waiter has set a
    // real target.
    std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
    std::mutex m_;
    std::condition_variable cv_;
};

// Sums user and system time of the whole process, all threads included, adding seconds and
// microseconds separately: 1 s 600000 us user plus 2 s 700000 us system gives 3 + 1.3 = 4.3.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_DecodePublish(benchmark::State& state) {
    // Holds 1000 copies of one encoded publish, so each iteration decodes 1000 packets, which is
    // what SetItemsProcessed multiplies by.
    auto packet = *mqtt_codec::encode_publish("/tarnvale/redirect", PAYLOAD);
    std::string stream;
    for (int i = 0; i < 1000; ++i) stream += packet;
    for (auto _ : state) {
        std::string_view rest = stream;
        std::size_t bytes = 0;
        while (!rest.empty()) {
            // The fixed header gives the body's offset and length; packet_size() advances rest to
            // the next packet, and the summed payload sizes go to DoNotOptimize so the decoding is
            // not dropped.
            auto h = **mqtt_codec::parse_fixed_header(rest);
            auto p = mqtt_codec::decode_from_broker(h, rest.substr(h.header_size, h.remaining));
            bytes += std::get<mqtt_codec::Publish>(*p).payload.size();
            rest.remove_prefix(h.packet_size());
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DecodePublish);

// The receive loop on one thread takes messages that a second client publishes through the
// broker; items/s is the rate at which the handler sees them.
void BM_ReceiveThroughBroker(benchmark::State& state) {
    auto uri = test::backend_env("TWC_TEST_MQTT_URI");
    if (!uri) {
        state.SkipWithError("TWC_TEST_MQTT_URI is not set");
        return;
    }
    // The process id keeps concurrent runs on the same broker off each other's topic.
    const std::string topic = "/twc-bench/" + std::to_string(getpid());
    Counter received;

    // The receiver and sender get a pool of one thread each, so sending and receiving never share
    // a thread; received is declared before both pools, so the joining pool destructors run first
    // and the handler never touches a dead counter.
    test::Pool service_pool(1);
    auto settings = *mqtt_options_from_uri(*uri);
    auto [client, loop] = create_mqtt_client(service_pool.io.get_executor(), settings.options);
    (void)client.subscribe(topic);
    auto ex = loop.executor();
    asio::co_spawn(ex,
                   mqtt_event_loop(std::move(loop),
                                   [&](std::string_view, std::string_view payload) -> asio::awaitable<void> {
                                       benchmark::DoNotOptimize(payload.data());
                                       received.add();
                                       co_return;
                                   }),
                   asio::detached);

    test::Pool sender_pool(1);
    auto sender_settings = *mqtt_options_from_uri(*uri);
    // Lets the 20000 publishes of a batch, issued back to back without waiting, fit in the
    // sender's queue.
    sender_settings.options.connected_queue_capacity = 1'000'000;
    auto [sender, sender_loop] = create_mqtt_client(sender_pool.io.get_executor(), sender_settings.options);
    auto sender_ex = sender_loop.executor();
    // The sender subscribes to nothing; its handler only discards.
    asio::co_spawn(sender_ex,
                   mqtt_event_loop(std::move(sender_loop), [](auto, auto) -> asio::awaitable<void> { co_return; }),
                   asio::detached);

    // Wait until both are connected and the subscription stands.
    for (auto end = std::chrono::steady_clock::now() + 10s;;) {
        (void)sender.publish(topic, "warm-up");
        // Publishes a probe every 100 ms until the handler has counted one, giving up after 10 s.
        std::this_thread::sleep_for(100ms);
        if (received.count() > 0) break;
        if (std::chrono::steady_clock::now() > end) {
            state.SkipWithError("no connection to the broker");
            return;
        }
    }
    // Lets late warm-up messages arrive before the timed loop reads its starting count.
    std::this_thread::sleep_for(200ms);

    const std::uint64_t batch = 20000;
    std::uint64_t delivered = 0;
    // Each iteration publishes one batch and waits until the count has grown by exactly that
    // batch; with 10 iterations delivered ends at 200000.
    for (auto _ : state) {
        std::uint64_t start = received.count();
        for (std::uint64_t i = 0; i < batch; ++i) (void)sender.publish(topic, PAYLOAD);
        if (!received.wait_until(start + batch, 20s)) {
            state.SkipWithError("messages lost on the way");
            return;
        }
        delivered += batch;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}
// Real time is needed because the work happens on the pools' threads, not the benchmark thread.
BENCHMARK(BM_ReceiveThroughBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same receive side, fed by the broker's own command-line publisher: the rate the broker
// manages alone on this machine is the reference.
void BM_ReceiveFromOutsidePublisher(benchmark::State& state) {
    auto uri = test::backend_env("TWC_TEST_MQTT_URI");
    if (!uri) {
        state.SkipWithError("TWC_TEST_MQTT_URI is not set");
        return;
    }
    const std::string topic = "/twc-bench-outside/" + std::to_string(getpid());
    Counter received;
    test::Pool service_pool(1);
    auto settings = *mqtt_options_from_uri(*uri);
    auto [client, loop] = create_mqtt_client(service_pool.io.get_executor(), settings.options);
    (void)client.subscribe(topic);
    auto ex = loop.executor();
    asio::co_spawn(ex,
                   mqtt_event_loop(std::move(loop),
                                   [&](std::string_view, std::string_view payload) -> asio::awaitable<void> {
                                       benchmark::DoNotOptimize(payload.data());
                                       received.add();
                                       co_return;
                                   }),
                   asio::detached);
    // A fixed pause stands in for the warm-up probe; no connection check is made here.
    std::this_thread::sleep_for(500ms);

    const std::uint64_t batch = 20000;
    // mkstemp replaces the XXXXXX and creates the file; the descriptor is closed and the file
    // reopened as a stream holding one PAYLOAD per line.
    char path[] = "/tmp/twc-bench-lines-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    {
        std::ofstream out(path);
        for (std::uint64_t i = 0; i < batch; ++i) out << PAYLOAD << '\n';
    }
    std::string host = settings.options.host, port = std::to_string(settings.options.port);
    std::uint64_t delivered = 0;
    // CPU time is measured across all iterations, while the external publisher runs in its own
    // process and is not counted.
    double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        std::uint64_t start = received.count();
        // mosquitto_pub with -l sends each line of its standard input as one message, so one run
        // delivers the batch of 20000.
        test::Child pub(
            {"sh", "-c", "exec mosquitto_pub -h " + host + " -p " + port + " -t " + topic + " -l < " + path});
        // Breaks instead of returning so the line file is still unlinked.
        if (!received.wait_until(start + batch, 30s)) {
            state.SkipWithError("messages lost on the way");
            break;
        }
        delivered += batch;
    }
    unlink(path);
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    // This process only receives here: its CPU time per message is what one core could carry.
    double cpu = process_cpu_seconds() - cpu_before;
    // E.g. 100000 messages over 2.5 CPU seconds gives 40000.
    if (cpu > 0) state.counters["msgs_per_cpu_second"] = static_cast<double>(delivered) / cpu;
}
BENCHMARK(BM_ReceiveFromOutsidePublisher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tarnwick::mqtt

namespace tarnwick::mqtt {
namespace {

// The client's own ceiling: a loopback feeder that answers CONNECT and then writes publishes as
// fast as the socket takes them, so that each read of the client brings many packets.
void BM_ReceiveFromLoopbackFeeder(benchmark::State& state) {
    // Port zero from the zeroed address lets the system pick a free loopback port, which
    // getsockname then reads back for the client's options.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);

    Counter received;
    test::Pool pool(1);
    MqttOptions options;
    options.client_id = "bench";
    options.host = "127.0.0.1";
    options.port = ntohs(addr.sin_port);
    auto [client, loop] = create_mqtt_client(pool.io.get_executor(), options);
    auto ex = loop.executor();
    asio::co_spawn(ex,
                   mqtt_event_loop(std::move(loop),
                                   [&](std::string_view, std::string_view payload) -> asio::awaitable<void> {
                                       benchmark::DoNotOptimize(payload.data());
                                       received.add();
                                       co_return;
                                   }),
                   asio::detached);

    // Blocks until the client's event loop connects to the listener.
    int peer = accept(listener, nullptr, nullptr);
    char scratch[4096];
    (void)!read(peer, scratch, sizeof scratch);  // CONNECT
    (void)!write(peer, "\x20\x02\x00\x00", 4);
    std::atomic<bool> done{false};
    // Keeps reading so the client's own writes never stall; it ends when read returns 0 or fails,
    // which the shutdown below forces.
    std::thread drain([&] {  // pings and whatever else the client sends
        while (!done && read(peer, scratch, sizeof scratch) > 0) {
        }
    });

    // The 100000 packets are encoded once into one stream, so the timed loop only writes.
    const std::uint64_t batch = 100000;
    std::string stream;
    auto packet = *mqtt_codec::encode_publish("/tarnvale/redirect", PAYLOAD);
    for (std::uint64_t i = 0; i < batch; ++i) stream += packet;
    std::uint64_t delivered = 0;
    double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        std::uint64_t start = received.count();
        std::size_t off = 0;
        // Loops over partial writes; a failed write stops early and the wait below then reports
        // lost messages.
        while (off < stream.size()) {
            auto n = write(peer, stream.data() + off, stream.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        if (!received.wait_until(start + batch, 30s)) {
            state.SkipWithError("messages lost on the way");
            break;
        }
        delivered += batch;
    }
    double cpu = process_cpu_seconds() - cpu_before;
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    if (cpu > 0) state.counters["msgs_per_cpu_second"] = static_cast<double>(delivered) / cpu;
    // done is set before the shutdown wakes the drain thread's blocked read, and the join comes
    // before the descriptors are closed.
    done = true;
    shutdown(peer, SHUT_RDWR);
    drain.join();
    close(peer);
    close(listener);
}
BENCHMARK(BM_ReceiveFromLoopbackFeeder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tarnwick::mqtt
