/*
 * Checks that a thread name reads back unchanged when short and is cut to 15 bytes when long, the
 * most Linux keeps besides the terminator.
 */
#include "vlmx/thread_name.hpp"

#include <gtest/gtest.h>

#include <thread>

TEST(ThreadName, CutsLongNamesToFifteenBytes) {
    std::string seen_short, seen_long;
    std::thread([&] {
        vlmx::set_current_thread_name("vlmx-dsp");
        seen_short = vlmx::current_thread_name();
        vlmx::set_current_thread_name("system-audio-capture");
        seen_long = vlmx::current_thread_name();
    }).join();
    EXPECT_EQ(seen_short, "vlmx-dsp");
    EXPECT_EQ(seen_long, "system-audio-ca");
}
