/*
 * Feeds frames to the denoiser and checks the output samples, the voice probability each call
 * returns and the features the state keeps from its latest frame. The state carries history from
 * call to call and its output comes one frame late, so each test starts from a fresh state and
 * feeds frames in order. Silence and one fully deterministic signal are held to stored or exact
 * values, while the random-noise tests check properties such as removed energy or equal results
 * from two instances.
 */
#include "quietgrain/denoise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "quietgrain/features.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using quietgrain::FRAME_SIZE;
using quietgrain::denoise::DenoiseState;

// The seed makes a run repeatable, but the standard leaves the algorithm of normal_distribution to
// the library, so samples can differ between platforms. Tests built on this store no expected
// samples.
std::vector<float> noise(std::size_t n, float sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Runs whole frames through `state`; returns the outputs and the voice probabilities.
std::vector<float> run(DenoiseState& state, const std::vector<float>& input,
                       std::vector<float>* vad = nullptr) {
    std::vector<float> out(input.size());
    // Adding on the left avoids an unsigned subtraction that would wrap for input shorter than a
    // frame. Samples after the last whole frame keep the initial 0.
    for (std::size_t f = 0; f + FRAME_SIZE <= input.size(); f += FRAME_SIZE) {
        const float p = state.process_frame(std::span<float>(out.data() + f, FRAME_SIZE),
                                            std::span<const float>(input.data() + f, FRAME_SIZE));
        if (vad) vad->push_back(p);
    }
    return out;
}

TEST(Denoiser, DigitalSilenceIsSilentWithZeroFeaturesAndOutput) {
    DenoiseState state;
    const std::vector<float> zeros(FRAME_SIZE * 5, 0.0f);
    std::vector<float> vad;
    const auto out = run(state, zeros, &vad);
    for (const float p : vad) EXPECT_EQ(p, 0.0f);
    for (const float f : state.features().features) EXPECT_EQ(f, 0.0f);
    for (const float y : out) EXPECT_EQ(y, 0.0f);
}

// The input's own high-pass, written out here as the reference for what a
// silent run must pass through.
std::vector<float> high_passed(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    double m0 = 0, m1 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        const double out = v + m0;
        // The arithmetic runs in double, but both state values are rounded to float after each
        // sample, which is part of the reference. m0 must take the old m1 before that is replaced.
        // For the input 1, 0 the first output is 1, m0 becomes -2 + 1.99599 = -0.00401, and that
        // is the second output.
        m0 = static_cast<float>(m1 + (-2.0 * v + static_cast<double>(1.99599f) * out));
        m1 = static_cast<float>(v - static_cast<double>(0.996f) * out);
        y[i] = static_cast<float>(out);
    }
    return y;
}

TEST(Denoiser, SilentFramesPassTheHighPassedInputOneFrameLate) {
    DenoiseState state;
    const auto input = noise(FRAME_SIZE * 12, 0.004f, 3);
    std::vector<float> vad;
    const auto out = run(state, input, &vad);
    // A probability of exactly 0 marks a silent frame; a frame that went through the gains could
    // not be expected to match a plain high-pass.
    for (const float p : vad) ASSERT_EQ(p, 0.0f) << "the fixture must stay below the silence threshold";
    const auto want = high_passed(input);
    for (std::size_t i = FRAME_SIZE; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], want[i - FRAME_SIZE], 1e-6f) << "sample " << i;
    }
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-7f);
}

TEST(Denoiser, NonSilentFramesClearEverythingAbove20kHz) {
    DenoiseState state;
    const auto input = noise(FRAME_SIZE, 3000.0f, 4);
    for (int frame = 0; frame < 10; ++frame) {
        std::vector<float> out(FRAME_SIZE);
        // A probability above 0 shows that the frame did not count as silent, so the empty bins
        // below come from the band limit.
        ASSERT_GT(state.process_frame(out, input), 0.0f);
        const auto& x = state.features().X;
        // Bins are 50 Hz apart, so bin 400 is 20 kHz.
        for (std::size_t k = 400; k < x.size(); ++k) {
            ASSERT_EQ(x[k].r, 0.0f) << "bin " << k;
            ASSERT_EQ(x[k].i, 0.0f) << "bin " << k;
        }
    }
}

TEST(Denoiser, FirstVoicedFrameStartsFromEmptyCepstralHistory) {
    DenoiseState state;
    std::vector<float> out(FRAME_SIZE);
    const auto input = noise(FRAME_SIZE, 3000.0f, 5);
    state.process_frame(out, input);
    const auto& f = state.features().features;
    // With two empty rows behind it the sum, both differences and the
    // newest cepstrum itself coincide.
    for (std::size_t i = 0; i < 6; ++i) {
        // If the newest coefficient is 3 and the older rows are 0, the sum is 3 + 0 + 0 and each
        // difference is 3 less zeros.
        EXPECT_EQ(f[i], f[22 + i]) << i;
        EXPECT_EQ(f[i], f[28 + i]) << i;
    }
    EXPECT_EQ(state.features().ceps_index, 1u);
}

// A voiced stretch with a slow envelope and integer pseudo-noise, reproducible
// to the last bit anywhere.
std::vector<float> reproducible_voice(std::size_t frames) {
    std::vector<float> x(frames * FRAME_SIZE);
    std::uint64_t state = 12345;
    constexpr double two_pi = 2.0 * 3.141592653589793;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The state and the multiplier are both below 2^31, so the product stays below 2^62 and
        // fits in 64 bits.
        state = (state * 1103515245u + 12345u) % (1u << 31);
        const double t = static_cast<double>(i) / 48000.0;
        const double envelope = 0.6 + 0.4 * std::sin(two_pi * 2.5 * t);
        double v = envelope * (6000 * std::sin(two_pi * 150 * t) + 3000 * std::sin(two_pi * 300 * t + 0.4) +
                               1500 * std::sin(two_pi * 450 * t + 1.0) + 800 * std::sin(two_pi * 1200 * t));
        // state >> 8 is below 2^23 = 8388608, so the quotient lies in [0, 1) and the added noise
        // in [-800, 800).
        v += (static_cast<double>(state >> 8) / 8388608.0 - 0.5) * 1600;
        x[i] = static_cast<float>(v);
    }
    return x;
}

// Pitch periods, voice probabilities and output samples of that stretch as a
// separate double-precision model of the whole denoiser computes them: any
// slip in the band layout, the transforms, the features, the pitch search,
// the network or the gain and pitch filtering moves them far beyond the
// single-precision rounding allowed here.
TEST(Denoiser, AgreesWithAnIndependentModelOfTheAlgorithm) {
    struct Frame {
        std::size_t period;
        float vad;
        float out[5];  // samples 0, 120, 240, 360 and 479 of the frame
    };
    // The 150 Hz fundamental repeats every 48000 / 150 = 320 samples, which is where the periods
    // settle after the first two frames. The first row's samples are small because the output is
    // late.
    constexpr Frame want[] = {
        {315, 0.5054663f, {-0.000f, 2.039f, -10.366f, -32.927f, 216.026f}},
        {315, 0.6406405f, {737.878f, 234.220f, -2360.395f, 3386.112f, -876.492f}},
        {321, 0.8895799f, {-531.505f, -3999.315f, 1760.916f, -826.248f, 2183.733f}},
        {320, 0.9416098f, {2273.242f, 1186.435f, -3873.681f, 4891.210f, -638.970f}},
        {320, 0.9785480f, {-616.394f, -5301.932f, 2597.149f, -1273.746f, 2948.931f}},
        {321, 0.9882630f, {3208.372f, 1629.399f, -5329.640f, 6006.627f, -913.837f}},
        {321, 0.9909769f, {-870.788f, -6582.040f, 3267.435f, -1595.880f, 3054.837f}},
        {319, 0.9933123f, {3379.674f, 1944.253f, -5949.203f, 6725.934f, -1169.099f}},
        {320, 0.9933490f, {-1123.640f, -6919.355f, 3481.449f, -1678.675f, 3488.099f}},
        {321, 0.9956394f, {3817.255f, 1900.119f, -6300.430f, 6972.514f, -1073.861f}},
    };
    constexpr std::size_t at[5] = {0, 120, 240, 360, 479};
    const auto input = reproducible_voice(std::size(want));
    DenoiseState state;
    std::vector<float> out(FRAME_SIZE);
    for (std::size_t f = 0; f < std::size(want); ++f) {
        const float vad =
            state.process_frame(out, std::span<const float>(input.data() + f * FRAME_SIZE, FRAME_SIZE));
        EXPECT_EQ(state.features().last_period, want[f].period) << "frame " << f;
        EXPECT_NEAR(vad, want[f].vad, 1e-5f) << "frame " << f;
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_NEAR(out[at[k]], want[f].out[k], 0.5f) << "frame " << f << ", sample " << at[k];
        }
    }
}

TEST(Denoiser, RemovesMostOfSteadyNoiseAndStaysFinite) {
    DenoiseState state;
    const auto input = noise(FRAME_SIZE * 300, 1000.0f, 6);
    const auto out = run(state, input);
    double e_in = 0, e_out = 0;
    // The first 100 of the 300 frames are left out as settling time, so start-up does not affect
    // the measured energies.
    for (std::size_t i = FRAME_SIZE * 100; i < input.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i]));
        e_in += static_cast<double>(input[i]) * input[i];
        e_out += static_cast<double>(out[i]) * out[i];
    }
    // 3 dB is a ratio of about 2, so roughly half of the noise energy or more has to go.
    EXPECT_GT(10.0 * std::log10(e_in / e_out), 3.0);
}

TEST(Denoiser, ProcessesFramesWithoutAllocating) {
    auto state = DenoiseState::create();
    const auto input = noise(FRAME_SIZE * 50, 2000.0f, 8);
    std::vector<float> out(FRAME_SIZE);
    // Opened only once the state, input and output buffer exist, so that building them is not
    // counted.
    vlmx::testing::AllocationScope scope;
    for (int round = 0; round < 20; ++round) {
        for (std::size_t f = 0; f < input.size(); f += FRAME_SIZE) {
            state->process_frame(out, std::span<const float>(input.data() + f, FRAME_SIZE));
        }
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(Denoiser, SameInputGivesBitIdenticalOutputInEveryInstance) {
    auto input = noise(FRAME_SIZE * 200, 1500.0f, 9);
    // A voiced stretch so that the pitch filter and the network both work.
    for (std::size_t i = FRAME_SIZE * 50; i < FRAME_SIZE * 120; ++i) {
        // A period of 240 samples at 48 kHz is a 200 Hz tone; noise alone before and after it
        // takes the state through both changes.
        input[i] += 8000.0f * std::sin(2.0f * 3.14159265f * static_cast<float>(i) / 240.0f);
    }
    DenoiseState a;
    DenoiseState b;
    const auto out_a = run(a, input);
    const auto out_b = run(b, input);
    EXPECT_EQ(out_a, out_b);
}

}  // namespace
