#include "room/remover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace room::remover {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFrame = 160;

config::RoomConfig room() {
    config::RoomConfig c;
    c.sample_rate = kRate;
    return c;
}

// Speech-like test signal: noise bursts of varying level, so a cross-correlation has a clear peak.
class Talker {
public:
    explicit Talker(std::uint32_t seed) : state_(seed) {}
    void frame(std::span<float> out) {
        const float level = (frames_++ / 25) % 3 == 2 ? 0.02f : 0.2f;
        for (float& x : out) {
            state_ = state_ * 1664525u + 1013904223u;
            x = level * (static_cast<float>(state_ >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
        }
    }

private:
    std::uint32_t state_;
    std::uint32_t frames_ = 0;
};

TEST(PlaybackRemover, AFiveHundredMillisecondReturnSettlesAtThreeHundredOfBulkDelay) {
    auto remover = *PlaybackRemover::create(room(), RemoverConfig{});
    Talker members(7);
    std::deque<float> path(kRate / 2, 0.0f);  // the call brings the room's voices back 500 ms later
    std::vector<float> reference(kFrame), call(kFrame), out(kFrame);
    std::vector<std::size_t> delays;
    double call_energy = 0.0, out_energy = 0.0;
    for (int f = 0; f < 1500; ++f) {
        members.frame(reference);
        for (std::size_t i = 0; i < kFrame; ++i) {
            path.push_back(reference[i]);
            call[i] = 0.5f * path.front();
            path.pop_front();
        }
        remover.process(call, reference, out);
        if (f >= 1400) {
            for (std::size_t i = 0; i < kFrame; ++i) {
                call_energy += call[i] * call[i];
                out_energy += out[i] * out[i];
            }
        }
        if (delays.empty() || delays.back() != remover.bulk_delay()) delays.push_back(remover.bulk_delay());
    }
    ASSERT_TRUE(remover.delay_known());
    EXPECT_NEAR(remover.last_delay_ms(), 500.0f, 2.0f);
    // One move, from none to about 300 ms; the canceller is left the other 200 ms.
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_EQ(delays[0], 0u);
    EXPECT_NEAR(remover.bulk_delay_ms(), 300.0f, 2.0f);
    EXPECT_NEAR(remover.last_delay_ms() - remover.bulk_delay_ms(), 200.0f, 1.0f);
    // The room's voices are gone from what the room will hear.
    EXPECT_LT(10.0 * std::log10(out_energy / call_energy), -20.0);
    // With the echo cancelled the adaptive mode lets the call through at full level.
    EXPECT_GE(remover.erle_db(), 12.0f);
    EXPECT_NEAR(remover.gain(), 1.0f, 1e-3f);
}

TEST(PlaybackRemover, WithNoDelayFoundTheEchoIsAwaitedAboutThreeHundredMillisecondsBack) {
    RemoverConfig config;
    config.mode = 2;  // always attenuate when echo is expected, so the gain shows the look-back
    auto remover = *PlaybackRemover::create(room(), config);
    std::vector<float> reference(kFrame, 0.0f), call(kFrame, 0.01f), out(kFrame);
    std::vector<int> attenuated;
    for (int f = 0; f < 60; ++f) {
        remover.forced_active = f == 5;  // one frame of a member holding the floor
        const float before = remover.gain();
        remover.process(call, reference, out);
        if (remover.gain() < before) attenuated.push_back(f);
    }
    EXPECT_FALSE(remover.delay_known());
    EXPECT_EQ(remover.bulk_delay(), 0u);
    // Frames 27..33 after the active one look back onto it.
    EXPECT_EQ(attenuated, (std::vector<int>{32, 33, 34, 35, 36, 37, 38}));
}

TEST(PlaybackRemover, TheGainFallsHalfwayAndRecoversByATenthPerFrame) {
    RemoverConfig config;
    config.mode = 2;
    auto remover = *PlaybackRemover::create(room(), config);
    // The call stays silent, so no delay is found and the default look-back applies.
    Talker members(3);
    std::vector<float> reference(kFrame), call(kFrame, 0.0f), out(kFrame), silence(kFrame, 0.0f);
    std::vector<float> gains;
    for (int f = 0; f < 40; ++f) {
        members.frame(reference);
        remover.process(call, f < 5 ? std::span<const float>(reference) : std::span<const float>(silence),
                        out);
        gains.push_back(remover.gain());
    }
    const float depth = std::pow(10.0f, -18.0f / 20.0f);
    ASSERT_EQ(gains[26], 1.0f) << "no echo expected before the look-back reaches the playing frames";
    EXPECT_NEAR(gains[27], 1.0f + (depth - 1.0f) * 0.5f, 1e-5f);
    EXPECT_NEAR(gains[28], gains[27] + (depth - gains[27]) * 0.5f, 1e-5f);
    // The playing frames 0..4 are last in the window 33 frames later; then the gain rises.
    EXPECT_LT(gains[37], 0.2f);
    EXPECT_NEAR(gains[38], gains[37] + (1.0f - gains[37]) * 0.1f, 1e-5f);
    EXPECT_FALSE(remover.delay_known());
}

}  // namespace
}  // namespace room::remover
