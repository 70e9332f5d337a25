#include "room/plc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace room::jitter {
namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFrame = 160;

// A pure tone whose period is a whole number of samples.
std::vector<float> tone(std::size_t period, std::size_t length) {
    std::vector<float> v(length);
    for (std::size_t i = 0; i < length; ++i) {
        v[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                  static_cast<double>(period)));
    }
    return v;
}

TEST(Plc, FindsThePitchPeriodOfTheHistory) {
    struct Case {
        std::size_t period;  // of the tone fed as history; 0: silence
        std::size_t expected;
    };
    // 0: no correlation, one frame is repeated; 80 and 100 lie in 40..256, searched in steps of 2.
    for (const Case c : {Case{0, 160}, Case{80, 80}, Case{100, 100}, Case{200, 200}}) {
        Plc plc(kRate);
        plc.accept(c.period == 0 ? std::vector<float>(640, 0.0f) : tone(c.period, 640));
        std::vector<float> out(kFrame);
        plc.generate(out);
        EXPECT_EQ(plc.period_length(), c.expected) << "tone period " << c.period;
    }
}

TEST(Plc, GainsFadeThroughTheTableAndSilenceFromTheSixthFrame) {
    Plc plc(kRate);
    const auto history = tone(80, 640);
    plc.accept(history);
    // Each frame's gain ramps linearly from its start to its end gain; the
    // first sample shows the start gain, the tone repeating from the period.
    const float starts[] = {1.0f, 1.0f, 0.7f, 0.4f, 0.15f, 0.0f, 0.0f};
    std::vector<float> out(kFrame);
    for (std::size_t k = 0; k < std::size(starts); ++k) {
        plc.generate(out);
        EXPECT_EQ(plc.lost_count(), k + 1);
        // The period is 80 and a frame is two periods, so every frame begins at
        // the period's start: the newest 80 samples of the history.
        const float expected = starts[k] * history[640 - 80];
        EXPECT_NEAR(out[0], expected, 1e-6f) << "frame " << k;
        float peak = 0.0f;
        for (float s : out) peak = std::max(peak, std::abs(s));
        if (k >= 5) {
            EXPECT_EQ(peak, 0.0f) << "frame " << k;
        } else {
            EXPECT_GT(peak, 0.0f) << "frame " << k;
            EXPECT_LE(peak, 0.5f * starts[k] + 1e-6f) << "frame " << k;
        }
    }
    // A real frame ends the loss: the next concealment searches again at full level.
    plc.accept(tone(80, kFrame));
    EXPECT_EQ(plc.lost_count(), 0u);
    EXPECT_EQ(plc.continuation(0), 0.0f);
}

TEST(Plc, FirstConcealedFrameContinuesTheToneWithoutAJump) {
    Plc plc(kRate);
    const auto signal = tone(80, 640 + kFrame);
    plc.accept(std::span(signal).first(640));
    std::vector<float> out(kFrame);
    plc.generate(out);
    // The first concealed frame fades from 1.0 to 0.7: at the start it is the tone itself.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(out[i], signal[640 + i], 0.05f) << i;
}

}  // namespace
}  // namespace room::jitter
