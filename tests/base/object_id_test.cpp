/*
 * Tests object ids made of 24 lowercase hex digits: 8 for the seconds, 10 for five process bytes
 * and 6 for a counter. new_object_id fills the same layout from the clock, process bytes shared by
 * every id, and a counter that counts up and stays unique across threads.
 */
#include "base/object_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(ObjectId, Layout) {
    const std::uint8_t process[5] = {0x01, 0x02, 0xab, 0xcd, 0xef};
    struct Case {
        std::uint32_t seconds;
        std::uint32_t counter;
        const char* want;
    };
    // Spaces in a wanted id only mark the fields and are erased before comparing; a counter of
    // 0x1234567 keeps only its low 24 bits, 234567.
    const Case cases[] = {
        {0x6620a1b2, 0x000001, "6620a1b20102abcdef000001"},
        {0, 0xffffff, "000000000102abcdef ffffff"},
        {0xffffffff, 0x1234567, "ffffffff0102abcdef234567"},  // counter keeps 24 bits
    };
    for (const auto& c : cases) {
        std::string want = c.want;
        std::erase(want, ' ');
        EXPECT_EQ(format_object_id(c.seconds, process, c.counter), want);
    }
}

TEST(ObjectId, FreshIdsShareProcessBytesAndCountUp) {
    auto now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::string a = new_object_id();
    std::string b = new_object_id();
    ASSERT_EQ(a.size(), 24u);
    for (char ch : a) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << a;
    auto secs = static_cast<std::uint32_t>(std::stoul(a.substr(0, 8), nullptr, 16));
    // With unsigned subtraction this single check also fails an id from before now, because that
    // difference wraps to a huge value.
    EXPECT_LE(secs - now, 2u) << a;
    EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
    auto ca = std::stoul(a.substr(18), nullptr, 16);
    auto cb = std::stoul(b.substr(18), nullptr, 16);
    EXPECT_EQ(cb, (ca + 1) & 0xffffff);
}

TEST(ObjectId, UniqueAcrossThreads) {
    std::vector<std::vector<std::string>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto& out : per_thread)
        threads.emplace_back([&out] {
            for (int i = 0; i < 5000; ++i) out.push_back(new_object_id());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& v : per_thread) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
}  // namespace tarnwick
