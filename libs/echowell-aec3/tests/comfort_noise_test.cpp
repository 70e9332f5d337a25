/*
 * Checks the comfort noise generator through its spectra and its seed: the noise floor, the phase
 * sequence, the start-up freeze, the freeze under saturation and the bound on start-up noise. Each
 * test builds a new Generator, because the seed and the estimate carry over from block to block.
 */
#include "echowell_aec3/comfort_noise_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using echowell_aec3::FftData;
using echowell_aec3::PowerSpectrum;
using echowell_aec3::comfort_noise_generator::ComfortNoiseGenerator;
using echowell_aec3::config::EchoCanceller3Config;

struct Generator {
    ComfortNoiseGenerator cng{EchoCanceller3Config{}, echowell_simd::kVectorBackend, 1};
    std::vector<PowerSpectrum> input = std::vector<PowerSpectrum>(1, PowerSpectrum{});
    std::vector<FftData> low = std::vector<FftData>(1), high = std::vector<FftData>(1);
    void step(bool saturated, float level) {
        input[0].fill(level);
        cng.compute(saturated, input, low, high);
    }
};

TEST(ComfortNoise, FloorIsMinusNinetySixDbfsInBlockPower) {
    Generator g;
    // -96.03406 dBFS relative to 32768 is a mean square of about 0.2676, and 64 samples of that
    // give 17.127.
    EXPECT_NEAR(g.cng.noise_floor(), 17.1267f, 1e-3f);
}

TEST(ComfortNoise, PhasesFollowTheSeedSequenceFromFortyTwo) {
    // The first draws give seeds 2900899, 646213768, 38601961, hence sine
    // table indices 0, 9, 0 and cosine indices 8, 17, 8 for bins 1, 2, 3.
    std::uint32_t seed = 42;
    const std::array<std::uint32_t, 3> want{2900899u, 646213768u, 38601961u};
    for (std::uint32_t w : want) {
        // The mask keeps 31 bits, and the top five of them match the table index: 646213768 / 2^26
        // is 9.6, hence 9.
        seed = (seed * 69069u + 1u) & 0x7FFFFFFFu;
        EXPECT_EQ(seed, w);
    }
    Generator g;
    g.step(false, 0.0f);
    const FftData& n = g.low[0];
    // Index 0 puts the whole amplitude into the imaginary part, so the magnitude must equal im[1].
    const float a1 = std::hypot(n.re[1], n.im[1]);
    const auto table = [](int i) {
        return static_cast<float>(std::numbers::sqrt2 * std::sin(2.0 * std::numbers::pi * i / 32.0));
    };
    EXPECT_NEAR(n.re[1], 0.0f, 1e-3f);
    EXPECT_NEAR(n.im[1], a1, 1e-3f);
    // Recovers the amplitude from the imaginary part, so the real part can be checked without
    // knowing the estimate.
    const float a2 = n.im[2] / table(17);
    EXPECT_NEAR(n.re[2], a2 * table(9), 1e-3f);
    EXPECT_NEAR(n.re[3], 0.0f, 1e-3f);
    EXPECT_EQ(n.re[0], 0.0f);
    EXPECT_EQ(n.im[64], 0.0f);
}

TEST(ComfortNoise, EstimateIsFrozenForFiftyOneBlocksThenFollowsTheInput) {
    Generator g;
    for (int block = 1; block <= 51; ++block) {
        g.step(false, 100.0f);
        ASSERT_EQ(g.cng.noise_spectrum()[0][10], 1000000.0f) << block;
    }
    // Block 52 is the first on which the estimate may move, and the low input pulls it down.
    g.step(false, 100.0f);
    EXPECT_LT(g.cng.noise_spectrum()[0][10], 1000000.0f);
}

TEST(ComfortNoise, SaturatedCaptureFreezesTheEstimateButStillMakesNoise) {
    Generator g;
    const std::uint32_t seed = g.cng.seed();
    // 100 blocks is well past the 51-block start-up hold, so only saturation can still be holding
    // the estimate. The changed seed shows that phases were drawn all the same.
    for (int block = 0; block < 100; ++block) g.step(true, 100.0f);
    EXPECT_EQ(g.cng.noise_spectrum()[0][10], 1000000.0f);
    EXPECT_NE(g.cng.seed(), seed);
}

TEST(ComfortNoise, StartUpNoiseNeverExceedsTheLearnedNoise) {
    Generator g;
    for (int block = 0; block < 999; ++block) {
        g.step(false, 10000.0f);
        const float synthesised = std::pow(g.low[0].re[5], 2.0f) + std::pow(g.low[0].im[5], 2.0f);
        // |T|^2 sums to 2 over the pair, so the synthesised power is twice the estimate.
        ASSERT_LE(synthesised, 2.0f * g.cng.noise_spectrum()[0][5] * 1.0001f) << block;
    }
}

}  // namespace
