/*
 * Checks the ring's partial pushes and pops, first step by step on one thread, then with a
 * producer and a consumer running at once.
 */
#include "vlmx/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

TEST(SpscRing, PushPopWrapsAndReportsCounts) {
    vlmx::SpscRing<int> ring(5);
    std::vector<int> in{1, 2, 3, 4};
    EXPECT_EQ(ring.push(in), 4u);
    EXPECT_EQ(ring.free_space(), 1u);
    EXPECT_EQ(ring.push(in), 1u);  // only one slot left
    std::vector<int> out(3);
    EXPECT_EQ(ring.pop(out), 3u);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
    // Two items (4, 1) remain after the pop, so three of the four fit: the ring now holds 4, 1, 1,
    // 2, 3.
    EXPECT_EQ(ring.push(in), 3u);  // wraps around the end
    // Drops the oldest item, the 4.
    EXPECT_EQ(ring.discard(1), 1u);
    out.assign(10, 0);
    // peek leaves the items in place, so the pop below still gets all four.
    ASSERT_EQ(ring.peek(out), 4u);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 4), (std::vector<int>{1, 1, 2, 3}));
    EXPECT_EQ(ring.pop(out), 4u);
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_EQ(ring.pop(out), 0u);
}

TEST(SpscRing, TwoThreadsSeeEveryItemInOrder) {
    // 97 is a multiple of neither block size, 13 or 7, so blocks meet the end of the ring at
    // changing offsets.
    vlmx::SpscRing<std::uint32_t> ring(97);
    constexpr std::uint32_t kCount = 200000;
    std::thread producer([&] {
        std::uint32_t next = 0;
        std::uint32_t block[13];
        while (next < kCount) {
            std::uint32_t n = std::min<std::uint32_t>(13, kCount - next);
            for (std::uint32_t i = 0; i < n; ++i) block[i] = next + i;
            // Advances only by what was accepted; the rest of the block is built again on the next
            // turn.
            next += static_cast<std::uint32_t>(ring.push(std::span<const std::uint32_t>(block, n)));
        }
    });
    std::uint32_t expected = 0;
    std::uint32_t block[7];
    while (expected < kCount) {
        std::size_t n = ring.pop(block);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(block[i], expected++);
    }
    producer.join();
}
