// The user each device was bound to at its last report, so that a report can read that user
// together with the binding instead of after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnwick {

// A guess only: the binding read with the same report decides which user's reply is used, so a
// stale, missing or evicted entry costs one more round trip and never another outcome. Holds at
// most `capacity` devices (a site's worth with room to spare); past that, one arbitrary entry
// makes way for each new device.
class DeviceUsers {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 131072;

    explicit DeviceUsers(std::size_t capacity = DEFAULT_CAPACITY);

    std::optional<std::string> find(std::uint64_t device) const;
    void learn(std::uint64_t device, const std::string& user);
    void forget(std::uint64_t device);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::unordered_map<std::uint64_t, std::string> users_;
};

}  // namespace tarnwick
