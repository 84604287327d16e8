// The process-wide JT/T 808 serial counter.
#include "jt808/serial.hpp"

namespace tarnwick::jt808 {

std::atomic<std::uint16_t>& JT808_SERIAL() {
    static std::atomic<std::uint16_t> serial{0};
    return serial;
}

std::uint16_t take_jt808_serial() { return JT808_SERIAL().fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarnwick::jt808
