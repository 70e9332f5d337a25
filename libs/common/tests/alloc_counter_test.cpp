/*
 * Checks the counters with one known allocation on the test thread and one on a watched thread.
 */
#include "vlmx/testing/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {
// Keeps the compiler from eliding a new/delete pair.
void* volatile g_escape = nullptr;
}  // namespace

TEST(AllocationCounter, CountsThisThreadAndWatchedThreads) {
    vlmx::testing::AllocationScope scope;
    auto p = std::make_unique<int>(3);
    g_escape = p.get();
    EXPECT_EQ(scope.count(), 1u);

    const auto before = vlmx::testing::watched_allocations();
    std::thread([] {
        // Must precede the allocation. The test thread, which is not watched, makes whatever
        // std::thread itself allocates, so only the array counts.
        vlmx::testing::watch_current_thread();
        auto q = std::make_unique<double[]>(8);
        g_escape = q.get();
    }).join();
    EXPECT_EQ(vlmx::testing::watched_allocations() - before, 1u);
}
