/*
 * Checks the capture backends from the outside, through the handle and the reader that start()
 * returns. SimulatedCapture is fed by hand with push_at() and set_state(), which makes blocks,
 * stamps and state changes repeatable; its tests also cover replaced sessions and feeding from
 * another thread. SystemBackend is run against a sound server that cannot be reached, to see it
 * fail and stop. Handle and reader live separately: dropping the handle ends the session, while
 * the reader can still be asked what is left and whether the writer is gone.
 */
#include "system_audio_capture/backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sac = system_audio_capture;
using sac::backend::SimulatedCapture;
using sac::status::CaptureConfig;
using sac::status::CaptureState;

namespace {
// Stops at the first empty read, so the total is complete only once feeding has finished.
std::size_t drain(sac::ring::ReferenceReader& reader) {
    std::vector<float> out(4096);
    std::size_t total = 0;
    while (std::size_t n = reader.read(out)) total += n;
    return total;
}
}  // namespace

TEST(SimulatedCapture, FreshSessionRunsMonoAt48k) {
    SimulatedCapture capture;
    EXPECT_EQ(capture.rate(), 48000u);
    auto [handle, reader] = capture.start(CaptureConfig{});
    // Checked without waiting: start() has to leave the session running when it returns.
    const auto status = handle->status();
    EXPECT_EQ(status.state, CaptureState::Running);
    EXPECT_EQ(status.backend, "simulated");
    EXPECT_EQ(status.source, "Simulated system audio");
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.sample_rate, 48000u);
    EXPECT_EQ(status.channels, 1u);
    EXPECT_EQ(status.input_latency_ns, 0u);
    EXPECT_EQ(status.output_latency_ns, 0u);
    EXPECT_EQ(reader.sample_rate(), 48000u);
    EXPECT_EQ(capture.sessions_started(), 1u);
}

TEST(SimulatedCapture, PushedBlocksReachTheReaderWithTheirStamp) {
    SimulatedCapture capture;
    CaptureConfig config;
    config.ring_capacity = 1000;
    auto [handle, reader] = capture.start(config);
    EXPECT_EQ(reader.capacity(), 1000u);
    std::vector<float> block(480, 0.5f);
    EXPECT_TRUE(capture.push_at(7'000'000, block));
    // No samples came before the first block, so its position is 0; the time is the one passed in,
    // not a clock reading.
    EXPECT_EQ(reader.timeline(), (sac::ring::Stamp{0, 7'000'000, 480}));
    EXPECT_EQ(drain(reader), 480u);
    EXPECT_EQ(handle->status().blocks, 1u);
    EXPECT_EQ(handle->status().last_peak, 0.5f);
    ASSERT_EQ(capture.configs().size(), 1u);
    EXPECT_EQ(capture.configs()[0], config);
}

TEST(SimulatedCapture, SetStateChangesTheRunningSessionAndLaterOnes) {
    SimulatedCapture capture;
    auto [handle, reader] = capture.start(CaptureConfig{});
    capture.set_state(CaptureState::Unsupported, "no reference here");
    auto status = handle->status();
    EXPECT_EQ(status.state, CaptureState::Unsupported);
    // An unsupported session reports rate 0; going back to Running below restores 48000.
    EXPECT_EQ(status.sample_rate, 0u);
    EXPECT_EQ(status.message, "no reference here");

    auto [later, later_reader] = capture.start(CaptureConfig{});
    EXPECT_EQ(later->status().state, CaptureState::Unsupported);
    EXPECT_EQ(later->status().message, "no reference here");

    capture.set_state(CaptureState::Running, "");
    EXPECT_EQ(later->status().state, CaptureState::Running);
    EXPECT_EQ(later->status().sample_rate, 48000u);
    EXPECT_EQ(later->status().message, "");
}

TEST(SimulatedCapture, PushWithoutASessionChangesNothing) {
    SimulatedCapture capture;
    std::vector<float> block(10, 1.0f);
    EXPECT_FALSE(capture.push_at(0, block));
    auto [handle, reader] = capture.start(CaptureConfig{});
    handle.reset();
    EXPECT_FALSE(capture.push_at(0, block));
    EXPECT_EQ(reader.available(), 0u);
    EXPECT_TRUE(reader.writer_abandoned());
    EXPECT_EQ(capture.sessions_ended(), 1u);
}

TEST(SimulatedCapture, DroppingAReplacedHandleLeavesTheCurrentSession) {
    SimulatedCapture capture;
    auto [first, first_reader] = capture.start(CaptureConfig{});
    auto [second, second_reader] = capture.start(CaptureConfig{});
    EXPECT_TRUE(first_reader.writer_abandoned());  // replaced: nothing more arrives
    first.reset();
    EXPECT_EQ(first_reader.shared().snapshot().state, CaptureState::Stopped);
    // Being replaced and then dropped counts as one ended session, not two.
    EXPECT_EQ(capture.sessions_ended(), 1u);
    EXPECT_EQ(second->status().state, CaptureState::Running);
    std::vector<float> block(10, 1.0f);
    EXPECT_TRUE(capture.push_at(0, block));
    EXPECT_EQ(second_reader.available(), 10u);
    EXPECT_EQ(first_reader.available(), 0u);
}

TEST(SimulatedCapture, CopiesShareOneSourceAcrossThreads) {
    SimulatedCapture capture;
    auto [handle, reader] = capture.start(CaptureConfig{});
    SimulatedCapture feeder = capture;
    std::thread feeding([feeder]() mutable {
        std::vector<float> block(480, 0.1f);
        // 480 samples at 48000 Hz last 10 ms, the step between the stamps. The 100 blocks add up
        // to 48000 samples before anything is read, so the default ring must hold a full second
        // for overflows to stay 0.
        for (int i = 0; i < 100; ++i) feeder.push_at(static_cast<std::uint64_t>(i) * 10'000'000, block);
    });
    feeding.join();
    EXPECT_EQ(handle->status().samples, 48000u);
    EXPECT_EQ(handle->status().overflows, 0u);
    EXPECT_EQ(drain(reader), 48000u);
}

TEST(SystemBackend, WithoutASoundServerItFailsRetriesAndStopsPromptly) {
    const char* previous = std::getenv("PULSE_SERVER");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent-vellumix-test/native", 1);
    sac::backend::SystemBackend backend;
    CaptureConfig config;
    config.exclude_devices = {"Mine"};
    auto [handle, reader] = backend.start(config);
    sac::status::CaptureStatus status;
    // The attempt fails on the capture thread, so the state is polled, for about 2 s at most.
    for (int i = 0; i < 200; ++i) {
        status = handle->status();
        if (status.state == CaptureState::Failed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status.state, CaptureState::Failed);
    EXPECT_TRUE(status.message.starts_with("cannot reach the sound server: ")) << status.message;
    EXPECT_EQ(status.backend, "pulseaudio-monitor");
    EXPECT_EQ(status.excluded, std::vector<std::string>{"Mine"});
    EXPECT_EQ(status.permission, sac::status::PermissionState::Granted);
    EXPECT_EQ(reader.available(), 0u);
    // The thread sleeps between attempts; dropping the handle wakes it.
    const auto before = std::chrono::steady_clock::now();
    handle.reset();
    // The pause after a failure is 2 s, slept in steps of 100 ms, so a limit of 500 ms tells a
    // pause cut short from one slept to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    // Read straight after the reset, so the thread must have finished with the sink before reset()
    // returns.
    EXPECT_EQ(reader.shared().snapshot().state, CaptureState::Stopped);
    EXPECT_TRUE(reader.writer_abandoned());
    if (previous) {
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
}

TEST(SimulatedCapture, FeedingWhileSessionsComeAndGo) {
    SimulatedCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> delivered{0};
    std::thread feeding([capture, &stop, &delivered]() mutable {
        std::vector<float> block(480, 0.5f);
        std::uint64_t now = 1;
        while (!stop.load()) {
            if (capture.push_at(now, block)) delivered.fetch_add(1);
            now += 10'000'000;
        }
    });
    // Handle and reader are destroyed at the end of each round, which is why 200 sessions end as
    // well as start.
    for (int round = 0; round < 200; ++round) {
        auto [handle, reader] = capture.start(CaptureConfig{});
        // Rounds 0, 3, 6 and so on are marked Failed while the feeder keeps pushing, so state
        // changes and blocks overlap.
        capture.set_state(round % 3 == 0 ? CaptureState::Failed : CaptureState::Running, "round");
        // Each session gets some blocks before it is replaced.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handle->status().blocks == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(handle->status().blocks, 0u) << "round " << round;
        std::vector<float> out(1024);
        for (int pull = 0; pull < 4; ++pull) {
            const std::size_t n = reader.read(out);
            // Zeros are allowed because the sink writes them for samples lost to a full ring;
            // another value would mean damaged data.
            for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(out[i] == 0.5f || out[i] == 0.0f);
        }
    }
    stop.store(true);
    feeding.join();
    EXPECT_EQ(capture.sessions_started(), 200u);
    EXPECT_EQ(capture.sessions_ended(), 200u);
    EXPECT_GT(delivered.load(), 0u);
    std::vector<float> block(1, 1.0f);
    // The last session ended with the loop, so this push has nowhere to go.
    EXPECT_FALSE(capture.push_at(0, block));
}
