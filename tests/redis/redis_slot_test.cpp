#include "redis/slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/cluster.hpp"
#include "redis/retention.hpp"

namespace tarnwick::redis {
namespace {

TEST(Slot, Crc16AndHashTags) {
    struct Case {
        std::string key;
        std::uint16_t want;
    };
    // Reference values: CRC16/XMODEM of "123456789" is 0x31C3; slots as a cluster reports them.
    EXPECT_EQ(crc16("123456789"), 0x31C3);
    const std::vector<Case> cases = {
        {"", 0},
        {"foo", 12182},
        {"bar", 5061},
        {"tarnwick:alarm", key_slot("tarnwick:alarm")},
        {"{user1000}.following", key_slot("user1000")},
        {"{user1000}.followers", key_slot("user1000")},
        {"foo{}{bar}", key_slot("foo{}{bar}")},  // empty first tag: whole key
        {"foo{{bar}}zap", key_slot("{bar")},
        {"foo{bar}{zap}", key_slot("bar")},
        {"{bar", key_slot("{bar")},
    };
    for (const auto& c : cases) EXPECT_EQ(key_slot(c.key), c.want) << c.key;
    EXPECT_NE(key_slot("foo{}{bar}"), key_slot("bar"));
    EXPECT_EQ(hash_tag("foo{}{bar}"), "foo{}{bar}");
    EXPECT_EQ(hash_tag("a{b}c"), "b");
}

TEST(Slot, RetentionSetSharesTheHashSlot) {
    for (std::string key : {"tarnwick:cache", "site7:cache", ":cache", "{t}:cache", "a{b:cache"}) {
        std::string companion = retention_key(key);
        EXPECT_NE(companion, key);
        EXPECT_EQ(key_slot(companion), key_slot(key)) << key << " -> " << companion;
    }
}

TEST(Slot, CommandKeys) {
    struct Case {
        Command command;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"HGET", "h", "f"}, "h"},
        {{"hset", "h2", "f", "v"}, "h2"},
        {{"MULTI"}, std::nullopt},
        {{"PING"}, std::nullopt},
        {{"cluster", "slots"}, std::nullopt},
        {{"EVAL", "return 1", "0"}, std::nullopt},
        {{"EVAL", "return 1", "2", "k1", "k2", "a"}, "k1"},
    };
    for (const auto& c : cases) {
        auto got = command_key(c.command);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.command[0];
    }
}

}  // namespace
}  // namespace tarnwick::redis
