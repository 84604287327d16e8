// ALARM_TYPE_NAMES: the texts that devices show or speak for an alarm-type (sound) code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace tarnwick {

// Codes 1 to 10; built once on first use, read without locking afterwards.
const std::map<std::uint8_t, std::string_view>& ALARM_TYPE_NAMES();

std::optional<std::string_view> alarm_type_name(std::uint8_t code);

}  // namespace tarnwick
