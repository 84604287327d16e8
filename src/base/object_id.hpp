// Object ids: the 12-byte identifiers of alarm records and default client names, written as
// 24 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// 4 bytes of seconds since the Unix epoch (big-endian), 5 random bytes fixed for the process,
// and a 3-byte big-endian counter that starts at a random value. Thread-safe.
std::string new_object_id();

// The same layout from explicit parts; the counter keeps its low 24 bits.
std::string format_object_id(std::uint32_t seconds, const std::uint8_t (&process_bytes)[5], std::uint32_t counter);

}  // namespace tarnwick
