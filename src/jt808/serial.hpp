// JT808_SERIAL, the serial number of the JT/T 808 messages: one per published alarm, shared by all
// of that alarm's frames. Not stored: it starts at 0 with every process.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::jt808 {

std::atomic<std::uint16_t>& JT808_SERIAL();

// The counter's value; the counter moves on by one in the same atomic step (65535 is followed by 0).
std::uint16_t take_jt808_serial();

}  // namespace tarnwick::jt808
