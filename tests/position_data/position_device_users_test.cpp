// The bounded map of the user each device had at its last report.
#include <gtest/gtest.h>

#include "position_data/device_users.hpp"

namespace tarnwick {
namespace {

TEST(DeviceUsers, LearnsReplacesAndForgets) {
    DeviceUsers users;
    EXPECT_EQ(users.find(1), std::nullopt);
    users.learn(1, "worker-a");
    EXPECT_EQ(users.find(1), std::optional<std::string>("worker-a"));
    users.learn(1, "worker-b");  // rebound
    EXPECT_EQ(users.find(1), std::optional<std::string>("worker-b"));
    EXPECT_EQ(users.size(), 1u);
    users.forget(1);
    EXPECT_EQ(users.find(1), std::nullopt);
    users.forget(2);  // unknown: nothing happens
    EXPECT_EQ(users.size(), 0u);
}

// A site larger than the map: it never holds more than its capacity, each newly learnt device is
// kept, and a device that made way is simply read without a guess next time.
TEST(DeviceUsers, HoldsAtMostItsCapacity) {
    DeviceUsers users(3);
    for (std::uint64_t device = 1; device <= 10; ++device) {
        users.learn(device, "worker-" + std::to_string(device));
        EXPECT_LE(users.size(), 3u);
        EXPECT_EQ(users.find(device), std::optional<std::string>("worker-" + std::to_string(device)));
    }
    EXPECT_EQ(users.size(), 3u);
    users.learn(10, "worker-x");  // a known device takes no other's place
    EXPECT_EQ(users.size(), 3u);
    EXPECT_EQ(users.find(10), std::optional<std::string>("worker-x"));
}

}  // namespace
}  // namespace tarnwick
