#include "room/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace room::features {
namespace {

constexpr std::size_t kFrame = 160;

std::vector<float> sine(float amplitude, double freq) {
    std::vector<float> v(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
        v[i] = amplitude *
               static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / 16000.0));
    }
    return v;
}

// dB of a sine's mean square: 20·log10(a) − 3.01.
float db(float amplitude) { return 20.0f * std::log10(amplitude) - 3.0103f; }

TEST(FeatureExtractor, VoiceNeedsTheMarginAndOutlastsItByNineFrames) {
    FeatureExtractor fx;
    const auto quiet = sine(0.001f, 250.0);  // −63 dB: the floor, and below the absolute minimum
    const auto loud = sine(0.1f, 250.0);     // −23 dB
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(fx.process(quiet).voice);
    const Features f = fx.process(loud);
    EXPECT_TRUE(f.voice);
    EXPECT_NEAR(f.floor_db, db(0.001f), 0.1f);
    for (int i = 1; i <= 9; ++i) EXPECT_TRUE(fx.process(quiet).voice) << "hangover frame " << i;
    EXPECT_FALSE(fx.process(quiet).voice);
}

TEST(FeatureExtractor, TheFloorFallsAtOnceAndRisesSlowly) {
    FeatureExtractor fx;
    for (int i = 0; i < 200; ++i) fx.process(sine(0.01f, 250.0));  // −43 dB
    // A quieter stretch: the floor follows it down within the three-frame level.
    Features f;
    for (int i = 0; i < 5; ++i) f = fx.process(sine(0.001f, 250.0));
    EXPECT_NEAR(f.floor_db, db(0.001f), 0.1f);
    // Back at −43 dB: the minimum holds for 1.5 s, then the floor climbs at 0.03 dB per frame.
    for (int i = 0; i < 160; ++i) f = fx.process(sine(0.01f, 250.0));
    const float before = f.floor_db;
    f = fx.process(sine(0.01f, 250.0));
    EXPECT_NEAR(f.floor_db - before, 0.03f, 1e-3f);
    // Digital silence (below −88 dB) touches neither the floor nor the minima.
    const std::vector<float> silence(kFrame, 0.0f);
    const float held = f.floor_db;
    for (int i = 0; i < 50; ++i) f = fx.process(silence);
    EXPECT_NEAR(f.floor_db, held, 50 * 0.03f + 1e-3f);
    EXPECT_GE(f.floor_db, held);
    EXPECT_FALSE(f.echo);
}

TEST(FeatureExtractor, BrightnessSeparatesLowTonesFromNoiseLikeSignals) {
    struct Case {
        double freq;
        float low, high;
    };
    // 2·D/(4·P) of a sine is 1 − cos ω: small at 200 Hz, 0.29 at 2 kHz, clamped to 1 from 4 kHz.
    for (const Case c : {Case{200.0, 0.0f, 0.01f}, Case{2000.0, 0.26f, 0.33f}, Case{6000.0, 0.98f, 1.0f}}) {
        FeatureExtractor fx;
        std::vector<float> f(kFrame);
        for (std::size_t i = 0; i < kFrame; ++i) {
            f[i] = 0.1f * static_cast<float>(
                              std::cos(2.0 * std::numbers::pi * c.freq * static_cast<double>(i) / 16000.0));
        }
        Features out;
        for (int i = 0; i < 60; ++i) out = fx.process(f);
        EXPECT_GE(out.brightness, c.low) << c.freq;
        EXPECT_LE(out.brightness, c.high) << c.freq;
    }
}

}  // namespace
}  // namespace room::features

namespace room::floor {
namespace {

TEST(Gate, OpensInThreeMillisecondsClosesInTenAndDelaysByTheLookAhead) {
    Gate gate(16000);
    std::vector<float> in(1600), out(1600);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
    gate.process(in, true, out);
    // 640 samples of look-ahead: the first output is the line's silence, then the input.
    for (std::size_t i = 0; i < 640; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(out[640], 1.0f);
    EXPECT_FLOAT_EQ(out[1000], 361.0f);
    EXPECT_FLOAT_EQ(gate.gain(), 1.0f);
    std::vector<float> ones(100, 1.0f);
    Gate ramp(16000, 0.0f);
    std::vector<float> o2(48);
    ramp.process(std::span(ones).first(47), true, o2);
    EXPECT_LT(ramp.gain(), 1.0f);  // not yet open after 47 samples...
    ramp.process(std::span(ones).first(1), true, o2);
    EXPECT_FLOAT_EQ(ramp.gain(), 1.0f);  // ...full after 48 (3 ms)
    std::vector<float> o3(160);
    ramp.process(std::span(ones).first(100), false, o3);
    EXPECT_GT(ramp.gain(), 0.0f);
    ramp.process(std::span(ones).first(60), false, o3);
    EXPECT_EQ(ramp.gain(), 0.0f);  // closed after 160 (10 ms)
    EXPECT_EQ(o3[59], 0.0f);
}

}  // namespace
}  // namespace room::floor
