// Object id generator.
#include "base/object_id.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace tarnwick {
namespace {

// Built once per process: five random bytes and a counter seeded with 24 random bits, so ids made
// by two processes in the same second still differ in their middle bytes unless those random draws
// collide.
struct ProcessPart {
    std::uint8_t bytes[5];
    std::atomic<std::uint32_t> counter;

    ProcessPart() {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rd() & 0xff);
        counter.store(rd() & 0xffffff, std::memory_order_relaxed);
    }
};

// A function-local static, initialised once on first use, which the language makes thread-safe.
ProcessPart& process_part() {
    static ProcessPart part;
    return part;
}

}  // namespace

std::string format_object_id(std::uint32_t seconds, const std::uint8_t (&process_bytes)[5], std::uint32_t counter) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Bytes 0 to 3 are the seconds and 9 to 11 the counter's low 24 bits, each most significant
    // byte first; e.g. seconds 0x01020304 make the id begin "01020304".
    std::uint8_t raw[12] = {
        static_cast<std::uint8_t>(seconds >> 24),
        static_cast<std::uint8_t>(seconds >> 16),
        static_cast<std::uint8_t>(seconds >> 8),
        static_cast<std::uint8_t>(seconds),
        process_bytes[0],
        process_bytes[1],
        process_bytes[2],
        process_bytes[3],
        process_bytes[4],
        static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8),
        static_cast<std::uint8_t>(counter),
    };
    std::string out;
    out.reserve(24);
    for (auto b : raw) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0f]);
    }
    return out;
}

std::string new_object_id() {
    auto& part = process_part();
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Seconds are kept as an unsigned 32-bit value (wraps in 2106, like every such id).
    auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs));
    // fetch_add gives each thread a distinct value without a lock; the counter itself runs past 24
    // bits, but only its low 24 bits reach the id, so these repeat every 16,777,216 ids.
    std::uint32_t counter = part.counter.fetch_add(1, std::memory_order_relaxed);
    return format_object_id(seconds, part.bytes, counter & 0xffffff);
}

}  // namespace tarnwick
