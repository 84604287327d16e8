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

// The companion set of every key the prefix setting allows: inside the key's own name (an ACL
// that grants "<prefix>:*" grants it too) and in the key's slot. The cluster test checks the
// same against CLUSTER KEYSLOT.
TEST(Slot, RetentionSetSharesTheHashSlot) {
    struct Case {
        std::string key;
        std::string want;  // "" where the name ends in a slot ending
    };
    const std::vector<Case> cases = {
        {"tarnwick:cache", "tarnwick:cache:expiry{tarnwick:cache}"},
        {":cache", ":cache:expiry{:cache}"},
        {"{site}:cache", "{site}:cache:expiry"},
        {"a{b}c:cache", "a{b}c:cache:expiry"},
        {"site}7:cache", ""},
        {"a{b:cache", ""},
        {"a{}b:cache", ""},
        {"}a{}:cache", ""},
        {"a{b:c}}{:cache", "a{b:c}}{:cache:expiry"},
    };
    for (const auto& c : cases) {
        const std::string companion = retention_key(c.key);
        EXPECT_TRUE(companion.starts_with(c.key + ":expiry")) << companion;
        EXPECT_EQ(key_slot(companion), key_slot(c.key)) << c.key << " -> " << companion;
        if (!c.want.empty()) {
            EXPECT_EQ(companion, c.want);
            continue;
        }
        const std::string ending = companion.substr(c.key.size() + std::string(":expiry:").size());
        EXPECT_EQ(companion, c.key + ":expiry:" + ending);
        EXPECT_EQ(ending.size(), 4u) << companion;
        EXPECT_EQ(hash_tag(companion), companion) << "hashed whole";
    }
}

// The window write's token key takes the rule id and device of the window's field, and a rule id
// is the operators' text: braces in it must not make a tag that moves the key to another slot.
TEST(Slot, WindowTokenKeyKeepsTheHashSlotWhateverTheField) {
    const std::vector<std::string> keys{"tarnwick:alarm_time_window", "{site}:alarm_time_window",
                                        "site}7:alarm_time_window", "a{b:alarm_time_window", "a{}b:alarm_time_window"};
    const std::vector<std::string> fields{"sos:20241", "{x}:1", "r}{:0", "%7B:2", "{}:3", ""};
    for (const auto& key : keys)
        for (const auto& field : fields) {
            const std::string token = window_token_key(key, field);
            EXPECT_TRUE(token.starts_with(key + ":window:")) << token;
            EXPECT_EQ(key_slot(token), key_slot(key)) << key << " / " << field << " -> " << token;
        }
    // Distinct fields keep distinct keys.
    EXPECT_NE(window_token_key("t:w", "{x}:1"), window_token_key("t:w", "%7Bx%7D:1"));
    EXPECT_EQ(window_token_key("t:w", "{x}:1"), "t:w:window:%7Bx%7D:1{t:w}");
}

TEST(Slot, EndingReachesEverySlot) {
    for (std::string base : {"", "site}7:cache:expiry:", "a{}b:alarm_fence_leave:expiry:"}) {
        int wrong = 0;
        for (unsigned slot = 0; slot < SLOT_COUNT; ++slot) {
            const std::string ending = slot_ending(base, static_cast<std::uint16_t>(slot));
            if (key_slot(base + ending) != slot) ++wrong;
        }
        EXPECT_EQ(wrong, 0) << base;
    }
}

TEST(Slot, EarlierRetentionSetNames) {
    struct Case {
        std::string key, want;
    };
    const std::vector<Case> cases = {
        {"tarnwick:cache", "{tarnwick:cache}:expiry"}, {"{site}:cache", "{site}:cache:expiry"},
        {"site}7:cache", "site}7:cache:expiry"},       {"a{b:cache", "{a{b:cache}:expiry"},
        {"a{}b:cache", "a{}b:cache:expiry"},
    };
    for (const auto& c : cases) EXPECT_EQ(earlier_retention_key(c.key), c.want) << c.key;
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
