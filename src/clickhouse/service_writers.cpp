// The registry of the service's writers.
#include "clickhouse/service_writers.hpp"

#include <mutex>
#include <vector>

#include "clickhouse/batch_writer.hpp"

namespace tarnwick::clickhouse {

namespace {

// The mutex guards the list of writer pointers against registration and snapshotting at the same
// time.
struct Registry {
    std::mutex mutex;
    std::vector<BatchWriter*> writers;
};

// The registry is allocated on the heap and never freed, so it is still usable during static
// destruction at exit.
Registry& registry() {
    // Never destroyed: the writers it names are not either.
    static auto* r = new Registry();
    return *r;
}

}  // namespace

void register_service_writer(BatchWriter& writer) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.writers.push_back(&writer);
}

boost::asio::awaitable<std::size_t> drain_writers(std::span<BatchWriter* const> writers,
                                                  std::chrono::steady_clock::time_point deadline) {
    // Every writer starts draining before any writer is awaited, so all of them flush side by side
    // under the one deadline.
    for (BatchWriter* writer : writers) writer->start_draining();
    std::size_t left = 0;
    for (BatchWriter* writer : writers) left += co_await writer->drain(deadline);
    co_return left;
}

boost::asio::awaitable<std::size_t> drain_service_writers(std::chrono::steady_clock::time_point deadline) {
    // The list is copied under the lock so that the lock is not held across co_await. Writers
    // registered after the copy are not drained.
    std::vector<BatchWriter*> writers;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        writers = r.writers;
    }
    co_return co_await drain_writers(writers, deadline);
}

}  // namespace tarnwick::clickhouse
