/*
 * Checks that flushing denormals is off on a new thread until that thread asks for it, and that
 * arithmetic there then obeys it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "vlmx/denormals.hpp"

#if defined(__SSE__)
TEST(Denormals, FlushedOnTheThreadThatAsks) {
    bool other_before = true;
    std::thread([&] { other_before = vlmx::denormals_flushed_on_this_thread(); }).join();
    EXPECT_FALSE(other_before);

    float result = 1.0f;
    bool flushed = false;
    std::thread([&] {
        vlmx::flush_denormals_on_this_thread();
        flushed = vlmx::denormals_flushed_on_this_thread();
        // Half the smallest normal float is denormal; volatile keeps the multiplication at run
        // time.
        volatile float tiny = std::numeric_limits<float>::min();
        volatile float half = 0.5f;
        result = tiny * half;  // a denormal unless flushed
    }).join();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(result, 0.0f);
}
#endif
