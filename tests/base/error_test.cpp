/*
 * Tests how Error renders its message and causes, and that Result<T> holds either a value or an
 * Error. report() prints the message alone when there are no causes, one cause indented without a
 * number, and several causes numbered from 0.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tarnwick {

TEST(ErrorReport, LayoutByNumberOfCauses) {
    struct Case {
        Error error;
        std::string want;
    };
    const Case cases[] = {
        {Error("bind failed"), "bind failed"},
        {Error("bind failed", {"Address already in use (os error 98)"}),
         "bind failed\n\nCaused by:\n    Address already in use (os error 98)"},
        {Error("outer", {"middle", "inner", "root"}), "outer\n\nCaused by:\n    0: middle\n    1: inner\n    2: root"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.want);
}

TEST(ErrorReport, ContextPutsTheOldErrorFirstAmongCauses) {
    // Each context() call makes the new text the message and puts the old message ahead of the
    // causes, so the first error ends up last; chain() joins them all with ": ".
    Error e = Error("connection refused").context("network error").context("failed to query");
    EXPECT_EQ(e.message, "failed to query");
    EXPECT_EQ(e.causes, (std::vector<std::string>{"network error", "connection refused"}));
    EXPECT_EQ(e.chain(), "failed to query: network error: connection refused");
}

TEST(ResultType, CarriesValueOrError) {
    Result<int> good = 7;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "nope");
    Result<void> done;
    EXPECT_TRUE(done.ok());
}

}  // namespace tarnwick
