// Simulated hardware keeps real time: over a long run, and across the
// reference's capture sessions (both wait on the clock, so they run alone).
#include "controller/core/sim_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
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

TEST(SimIo, TheReferenceFollowsTheCaptureSessionsAndKeepsItsPhase) {
    auto capture = std::make_shared<system_audio_capture::backend::SimulatedCapture>();
    auto io = sim::SimIo::spawn_with([](std::span<const float>) { return true; },
                                     [](std::span<float>) { return true; }, capture, {});
    ASSERT_TRUE(io);
    const auto tone = [](std::uint64_t n) {
        return static_cast<float>(
            0.1 * sim::sin_cycles::lookup(std::fmod(523.0 * static_cast<double>(n) / 48000.0, 1.0)));
    };

    std::uint64_t pushed = 0;
    {
        auto [handle, reader] = capture->start_session({});
        std::this_thread::sleep_for(100ms);
        // The newest block is stamped with the time of its first sample: 10 ms
        // before it was pushed, so more than 10 ms before now.
        const auto stamp = reader.timeline();
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + now.tv_nsec;
        ASSERT_TRUE(stamp);
        EXPECT_GE(now_ns - stamp->host_ns, 10'000'000u);
        EXPECT_LT(now_ns - stamp->host_ns, 110'000'000u);
        handle.reset();
        std::this_thread::sleep_for(100ms);  // a block in flight lands
        std::vector<float> got(reader.available());
        ASSERT_EQ(reader.read(got), got.size());
        ASSERT_GE(got.size(), 5 * sim::BLOCK);
        ASSERT_EQ(got.size() % sim::BLOCK, 0u);
        for (std::size_t n = 0; n < sim::BLOCK; ++n) ASSERT_EQ(got[n], tone(n)) << n;
        pushed = got.size();
    }
    std::this_thread::sleep_for(120ms);  // idle: nothing is pushed
    {
        auto [handle, reader] = capture->start_session({});
        std::this_thread::sleep_for(100ms);
        std::vector<float> got(sim::BLOCK);
        ASSERT_EQ(reader.read(got), got.size());
        for (std::size_t n = 0; n < sim::BLOCK; ++n) ASSERT_EQ(got[n], tone(pushed + n)) << n;
    }
    io->stop();
}

}  // namespace
