// Wall-clock time as the service stamps events and rows: milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick {

inline std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tarnwick
