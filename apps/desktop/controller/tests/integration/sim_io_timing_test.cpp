// Simulated hardware keeps real time over a long run.
#include "controller/sim_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SimIoTiming, TenSecondsMoveOneThousandBlocksWithoutDrift) {
    auto mic_blocks = std::make_shared<std::atomic<int>>(0);
    auto out_blocks = std::make_shared<std::atomic<int>>(0);
    auto first = std::make_shared<std::vector<float>>();
    auto io = sim::SimIo::spawn_with(
        [mic_blocks, first](std::span<const float> block) {
            if (mic_blocks->fetch_add(1) == 0) first->assign(block.begin(), block.end());
            return true;
        },
        [out_blocks](std::span<float>) {
            ++*out_blocks;
            return true;
        },
        std::make_shared<system_audio_capture::backend::SimulatedCapture>(), {});
    ASSERT_TRUE(io);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + 10s);
    io->stop();
    // Blocks 0 … 1000 are due in the first 10 s (block k at k × 10 ms).
    EXPECT_NEAR(mic_blocks->load(), 1001, 1);
    EXPECT_NEAR(out_blocks->load(), 1001, 1);
    const std::vector<float> voice = sim::voice_buffer();
    ASSERT_EQ(first->size(), sim::BLOCK);
    EXPECT_TRUE(std::equal(first->begin(), first->end(), voice.begin()));
}

}  // namespace
