// Window evaluation runs for every rule on every report: it must not touch the heap.
#include "cron/time_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Counts each call to the replaced global operator new; relaxed order is enough because only the
// totals before and after the loop are compared.
std::atomic<long> ALLOCATIONS{0};
}

void* operator new(std::size_t size) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would wrongly throw, so a zero-byte request takes one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarnwick::cron {
namespace {

TEST(TimeWindowEvaluation, DoesNotAllocate) {
    const char* texts[] = {
        "",
        "08:00:00~18:00:00 12345 *",
        "* * 2025-01-01~2025-12-31",
        "* * 8-17 * * MON-FRI; 0 */5 20-23 1-15 jan-jun,dec ? 2024-2030/2",
        "bad;@daily",
        "not a window",
    };
    std::vector<TimeWindow> windows;
    for (const char* t : texts) windows.push_back(TimeWindow::compile(t));

    // Compiling and growing the vector allocate; only evaluation after this snapshot must add
    // none.
    const long before = ALLOCATIONS.load();
    int hits = 0;
    // Steps of about 90 days run from one day before the epoch to about 2096, giving roughly 515
    // timestamps.
    for (std::int64_t ts = -86'400'000; ts < 4'000'000'000'000; ts += 7'777'777'777)
        for (const TimeWindow& w : windows)
            for (std::int32_t offset : {8, -23, 24}) hits += w.matches(ts, offset) ? 1 : 0;
    EXPECT_EQ(ALLOCATIONS.load() - before, 0);
    // At least one match shows evaluation really ran.
    EXPECT_GT(hits, 0);
}

}  // namespace
}  // namespace tarnwick::cron
