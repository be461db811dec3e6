/*
 * Checks that a Guarded value becomes poisoned when an exception leaves a scope holding its lock,
 * while a scope that ends normally does not. Once it is poisoned, each later lock fails with an
 * error instead of giving out the value.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvalt {
namespace {

TEST(Guarded, AnExceptionThroughTheLockPoisonsIt) {
    Guarded<int> g(1);
    {
        auto l = g.lock();
        ASSERT_TRUE(l);
        **l = 2;
    }
    EXPECT_FALSE(g.poisoned());
    try {
        auto l = g.lock();
        **l = 3;
        throw std::runtime_error("fails half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.poisoned());
    auto again = g.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvalt
