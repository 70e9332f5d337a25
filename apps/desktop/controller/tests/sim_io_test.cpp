/*
 * Checks the simulated audio devices in two steps: first the signal they produce, then the threads
 * that carry it. The sine table, the voice envelope and the first voice samples are compared with
 * values worked out here by the same formulas, with no threads involved. The thread tests then run
 * the devices in real time for some tens of milliseconds and count the blocks that arrive. How
 * many come depends on the machine, so those counts have only lower bounds. The devices are
 * started in three ways: with plain callbacks, with the engine's ends of two rings, and with
 * simulated devices.
 */
#include "controller/core/sim_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio_io/ring.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// lookup() takes a phase in cycles, so 0.25 falls on entry 1024 of 4096 and gives the peak. Entry
// 4096 repeats entry 0, so a phase just below 1, at index 4095.9996, can be interpolated towards
// the next entry without wrapping round.
TEST(SineTable, HoldsOneCycleAndInterpolatesBetweenEntries) {
    const auto& table = sim::sin_cycles::TABLE;
    EXPECT_EQ(table[0], 0.0f);
    EXPECT_EQ(table[4096], table[0]);
    EXPECT_FLOAT_EQ(table[1024], 1.0f);
    EXPECT_DOUBLE_EQ(sim::sin_cycles::lookup(0.25), 1.0);
    const double halfway = (static_cast<double>(table[1]) + static_cast<double>(table[2])) / 2.0;
    EXPECT_DOUBLE_EQ(sim::sin_cycles::lookup(1.5 / 4096.0), halfway);
    EXPECT_NEAR(sim::sin_cycles::lookup(0.9999999), 0.0, 1e-5);
}

TEST(SimVoice, EnvelopeIsLoudAtTheBurstEdgesAndSilentBetween) {
    EXPECT_DOUBLE_EQ(sim::voice_envelope(0.0), 0.25);
    // The level jumps at 0.3 s: it is back at 0.25 just before and zero from 0.3 on, so the loud
    // edge has to be probed slightly earlier.
    EXPECT_NEAR(sim::voice_envelope(0.3 - 1e-9), 0.25, 1e-6);
    for (const double g : {0.02, 0.1, 0.28, 0.3, 0.4, 0.4999})
        EXPECT_DOUBLE_EQ(sim::voice_envelope(g), 0.0) << g;
    EXPECT_GT(sim::voice_envelope(0.01), 0.0);
    EXPECT_LT(sim::voice_envelope(0.01), 0.25);
}

TEST(SimVoice, FirstSamplesFollowTheFormulaAndTheSilentPartIsNoiseOnly) {
    const std::vector<float> voice = sim::voice_buffer();
    // Half a second at 48 kHz.
    ASSERT_EQ(voice.size(), 24000u);
    // Sample 0: every harmonic starts at phase 0, so it is the noise alone.
    std::uint32_t state = 0x12345678;
    // One xorshift step, taken once per sample, so sample 1 needs the second step. The state is 32
    // bits wide and the left shifts rely on the upper bits falling away.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The division brings the state into 0 to 1, and the rest centres and scales it to at most
    // 0.01 either way. That is the limit the silent parts are checked against below.
    EXPECT_EQ(voice[0], static_cast<float>((static_cast<double>(state) / 4294967295.0 - 0.5) * 0.02));

    // Sample 1 by the formula, step by step.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const double t = 1.0 / 48000.0;
    // The pitch sways between 120 and 160 Hz, twice a second, which makes one full sway in this
    // buffer.
    const double f0 = 140.0 + 20.0 * sim::sin_cycles::lookup(2.0 * t);
    double h = 0.0;
    // Harmonic k has the strength 1/k. fmod keeps the phase below one cycle, the range the table
    // covers.
    for (int k = 1; k <= 6; ++k) h += sim::sin_cycles::lookup(std::fmod(k * f0 * t, 1.0)) / k;
    const double noise = (static_cast<double>(state) / 4294967295.0 - 0.5) * 0.02;
    EXPECT_EQ(voice[1], static_cast<float>(sim::voice_envelope(t) * h + noise));

    // Starts at sample 961, one past the edge at 960, because rounding could put the edge sample
    // on either side.
    for (std::size_t n = static_cast<std::size_t>(0.02 * 48000) + 1;
         n < static_cast<std::size_t>(0.28 * 48000); ++n) {
        ASSERT_LE(std::abs(voice[n]), 0.01f) << n;
    }
    for (std::size_t n = static_cast<std::size_t>(0.3 * 48000) + 1; n < voice.size(); ++n) {
        ASSERT_LE(std::abs(voice[n]), 0.01f) << n;
    }
}

struct Counting {
    std::shared_ptr<std::atomic<int>> blocks = std::make_shared<std::atomic<int>>(0);
    sim::FillBlock fill() {
        // The callback holds its own share of the counter, so it stays valid on the device's
        // thread however long this object lives.
        return [blocks = blocks](std::span<float> block) {
            EXPECT_EQ(block.size(), sim::BLOCK);
            ++*blocks;
            return false;  // not attached: the thread keeps its timing anyway
        };
    }
};

TEST(SimIo, StartsARoomThreadOnlyForExactlyTwoRoomCallbacksAndStopsQuickly) {
    for (const std::size_t room_callbacks : {0u, 1u, 2u, 3u}) {
        Counting mic, out, room;
        std::vector<sim::FillBlock> room_list;
        for (std::size_t i = 0; i < room_callbacks; ++i) room_list.push_back(room.fill());
        auto io = sim::SimIo::spawn_with(
            [blocks = mic.blocks](std::span<const float>) {
                ++*blocks;
                return true;
            },
            out.fill(), std::make_shared<system_audio_capture::backend::SimulatedCapture>(),
            std::move(room_list));
        ASSERT_TRUE(io);
        // Two room callbacks add a fourth thread; none, one or three leave it at three and are not
        // called at all.
        EXPECT_EQ(io->thread_count(), room_callbacks == 2 ? 4u : 3u);
        std::this_thread::sleep_for(55ms);
        const auto before = Clock::now();
        io->stop();
        EXPECT_LT(Clock::now() - before, 200ms);
        EXPECT_GE(mic.blocks->load(), 3);
        EXPECT_GE(out.blocks->load(), 3);
        EXPECT_EQ(room.blocks->load() > 0, room_callbacks == 2) << room_callbacks;
    }
}

TEST(SimIo, DrivesTheEngineSidesOfRealPathsOrOfTheSimulatedDevices) {
    auto stats = std::make_shared<audio_io::stats::StreamStats>();
    auto [mic_producer, mic_consumer] = audio_io::ring::make_ring(48000);
    auto [out_producer, out_consumer] = audio_io::ring::make_ring(48000);
    auto paths = sim::SimIo::spawn(audio_io::capture::CaptureSink(mic_producer, stats, 1),
                                   audio_io::playback::PlaybackSource(out_consumer, stats, 1),
                                   std::make_shared<system_audio_capture::backend::SimulatedCapture>());
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->thread_count(), 3u);
    std::this_thread::sleep_for(35ms);
    // Nothing reads the ring while the threads run, so after the stop the blocks delivered are
    // still waiting there to be counted.
    paths->stop();
    // The microphone's blocks reached the capture ring.
    EXPECT_GE(mic_consumer.available(), 3 * sim::BLOCK);

    auto simulated = sim::SimIo::spawn_devices(
        audio_engine::sim::SimDevices(), std::make_shared<system_audio_capture::backend::SimulatedCapture>());
    ASSERT_TRUE(simulated);
    EXPECT_EQ(simulated->thread_count(), 4u);
    simulated->stop();
}

}  // namespace
