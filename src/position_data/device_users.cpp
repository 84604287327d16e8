// Bounded map from device to the user of its last report.
#include "position_data/device_users.hpp"

#include <algorithm>

namespace tarnwick {

// A capacity of 0 is raised to 1, so learn always keeps the newest device.
DeviceUsers::DeviceUsers(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<std::string> DeviceUsers::find(std::uint64_t device) const {
    std::lock_guard lock(mutex_);
    auto it = users_.find(device);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

void DeviceUsers::learn(std::uint64_t device, const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = users_.find(device);
    // A known device only has its user replaced in place and never causes an eviction.
    if (it != users_.end()) {
        if (it->second != user) it->second = user;
        return;
    }
    // begin() of an unordered_map is whichever entry iteration gives first, not the oldest one.
    if (users_.size() >= capacity_) users_.erase(users_.begin());
    users_.emplace(device, user);
}

void DeviceUsers::forget(std::uint64_t device) {
    std::lock_guard lock(mutex_);
    users_.erase(device);
}

std::size_t DeviceUsers::size() const {
    std::lock_guard lock(mutex_);
    return users_.size();
}

}  // namespace tarnwick
