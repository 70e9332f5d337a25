/*
 * Tests the signal processing beneath the runner: the ERB band widths, the smoothing factor, the
 * transform to and from spectra, and the running means behind the two kinds of features. Expected
 * values are computed in the tests from closed formulas or from the state read just before a call.
 * SieveState carries memory from hop to hop, so the calls must follow the order of the audio, and
 * the tests for the band means and the unit norm first initialise the state they read.
 */
#include "sievenet/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace {

using sievenet::Complex;
using sievenet::SieveState;

// The 32 widths add up to 481, the bin count of a 960-sample frame. Bins are 50 Hz apart, so the
// minimum of 2 makes the lowest bands 100 Hz wide. A model expects its bands laid out in one
// particular way, hence the comparison of the complete list.
TEST(ErbFilterbank, ShippedConfigurationGivesThePinnedWidths) {
    const std::vector<std::size_t> want = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                           7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    EXPECT_EQ(sievenet::erb_fb(48000, 960, 32, 2), want);
}

struct FbCase {
    std::size_t sr, fft_size, bands, min_width;
};

void PrintTo(const FbCase& c, std::ostream* os) {
    *os << fmt::format("{} Hz, {} bins, {} bands", c.sr, c.fft_size, c.bands);
}

class ErbWidths : public testing::TestWithParam<FbCase> {};

TEST_P(ErbWidths, AddUpToTheBinCount) {
    const auto& c = GetParam();
    const auto widths = sievenet::erb_fb(c.sr, c.fft_size, c.bands, c.min_width);
    ASSERT_EQ(widths.size(), c.bands);
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), c.fft_size / 2 + 1);
    // The last band is left out of the minimum check. Writing the bound as i + 1 keeps it valid
    // for an empty list as well.
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
        EXPECT_GE(widths[i], c.min_width) << "band " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, ErbWidths,
                         testing::Values(FbCase{48000, 960, 32, 2}, FbCase{48000, 960, 24, 1},
                                         FbCase{16000, 320, 32, 1}, FbCase{48000, 1920, 32, 2},
                                         FbCase{44100, 882, 16, 3}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             return fmt::format("sr{}_n{}_b{}_m{}", c.sr, c.fft_size, c.bands, c.min_width);
                         });

// exp(-480 / (48000 * 1)) is 0.99005, which is rounded to 0.99. The comparison is exact because
// the runner's own tests expect this very float.
TEST(NormAlpha, StandardConfigurationIsPointNineNine) {
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, 1.0f), 0.99f);
}

TEST(NormAlpha, LongTimeConstantsKeepMoreDecimals) {
    // exp(-0.01 / 20) = 0.99950012...: three decimals round to 1, four do not.
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, 20.0f), 0.9995f);
    // exp(-0.01 / 2000) = 0.999995: needs six decimals.
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, 2000.0f), std::round(0.999995f * 1e6f) / 1e6f);
    // exp(-1e-7) is the float just below 1, which only many decimals keep.
    const auto a = sievenet::calc_norm_alpha(48000, 480, 1e5f);
    ASSERT_TRUE(a);
    EXPECT_LT(*a, 1.0f);
    EXPECT_GT(*a, 0.9999998f);
}

// A hop of 0 or an infinite time constant gives exp(0) = 1, and a negative constant gives more
// than 1. With either, the running mean would never take in new input, or would grow. A constant
// of 0 is allowed: exp(-infinity) is 0, which means no smoothing at all.
TEST(NormAlpha, HasNoAnswerWhenTheSmoothingWouldReachOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 0, 1.0f), std::nullopt);
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, -1.0f), std::nullopt);
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, nan), std::nullopt);
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, inf), std::nullopt);
    EXPECT_EQ(sievenet::calc_norm_alpha(48000, 480, 0.0f), 0.0f);
}

// With a hop of half a frame, sample i of one frame overlaps sample i + 480 of the frame before.
// The window is applied before the forward and after the inverse transform, so the squares have to
// add up to 1 for the overlapped sum to restore the signal.
TEST(SieveState, WindowIsPowerComplementaryAndScaled) {
    SieveState state(48000, 960, 480, 32, 2);
    const auto w = state.window();
    for (std::size_t i = 0; i < 480; ++i) {
        EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6f) << i;
    }
    EXPECT_EQ(state.window_norm(), 1.0f / 960.0f);
    EXPECT_EQ(state.n_bins(), 481u);
}

struct StftCase {
    std::size_t fft_size, hop_size;
};

void PrintTo(const StftCase& c, std::ostream* os) { *os << c.fft_size << "/" << c.hop_size; }

class Reconstruction : public testing::TestWithParam<StftCase> {};

// Feeds each spectrum straight back into synthesis, so the output must be the input delayed by n -
// h samples: 480 for 960/480, 720 for 960/240 and 256 for 512/256. The band arguments 16 and 1
// have no part in this round trip.
TEST_P(Reconstruction, AnalysisThenSynthesisDelaysByTheFrameOverlap) {
    const auto [n, h] = GetParam();
    SieveState state(48000, n, h, 16, 1);
    const std::size_t hops = 40;
    std::vector<float> in(hops * h), out(hops * h);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A full-scale sine plus a second tone, so that errors in any bin show.
        in[i] = static_cast<float>(0.7 * std::sin(2 * std::numbers::pi * 997.0 * i / 48000.0) +
                                   0.3 * std::sin(2 * std::numbers::pi * 7001.0 * i / 48000.0));
    }
    std::vector<Complex> spectrum(state.n_bins());
    // One state serves both directions, and the two calls alternate hop by hop, as they would on
    // live audio.
    for (std::size_t k = 0; k < hops; ++k) {
        sievenet::frame_analysis(std::span(in).subspan(k * h, h), spectrum, state);
        sievenet::frame_synthesis(spectrum, std::span(out).subspan(k * h, h), state);
    }
    const std::size_t delay = n - h;
    float worst = 0.0f;
    // Starts one frame after the delay, when every output sample is built from complete overlaps
    // of real input.
    for (std::size_t i = delay + n; i < out.size(); ++i) {
        worst = std::max(worst, std::abs(out[i] - in[i - delay]));
    }
    EXPECT_LT(worst, 1e-5f);
    // Before the delay has passed, the output comes from the empty history of a new state, so it
    // must be practically silent.
    for (std::size_t i = 0; i < delay; ++i) {
        ASSERT_NEAR(out[i], 0.0f, 1e-6f) << "sample " << i << " comes before the delay";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Reconstruction,
                         testing::Values(StftCase{960, 480}, StftCase{960, 240}, StftCase{512, 256}),
                         [](const auto& info) {
                             return fmt::format("n{}_h{}", info.param.fft_size, info.param.hop_size);
                         });

TEST(SieveState, SilenceMovesTheBandMeansTowardsMinusHundredDecibels) {
    SieveState state(48000, 960, 480, 32, 2);
    state.init_mean_norm_state();
    // The starting means fall from -60 dB in the lowest band to -90 dB in the highest. All lie
    // above the -100 dB that silence yields, so the mean of every band has to go down.
    ASSERT_EQ(state.erb_norm_state().front(), -60.0f);
    ASSERT_FLOAT_EQ(state.erb_norm_state().back(), -90.0f);
    std::vector<float> hop(480, 0.0f), features(32);
    std::vector<Complex> spectrum(481);
    const float alpha = 0.99f;
    for (int k = 0; k < 3; ++k) {
        // The accessor gives a view of the live state, so the old values are copied before
        // feat_erb changes them.
        const std::vector<float> before(state.erb_norm_state().begin(), state.erb_norm_state().end());
        sievenet::frame_analysis(hop, spectrum, state);
        for (const auto& x : spectrum) {
            ASSERT_EQ(x, Complex(0.0f, 0.0f));
        }
        state.feat_erb(spectrum, alpha, features);
        for (std::size_t b = 0; b < 32; ++b) {
            // In the first round the lowest band goes from -60 to -100 * 0.01 - 60 * 0.99 = -60.4.
            // The feature uses the mean after this update: (-100 + 60.4) / 40 = -0.99.
            const float s = -100.0f * (1.0f - alpha) + before[b] * alpha;
            EXPECT_FLOAT_EQ(state.erb_norm_state()[b], s);
            EXPECT_FLOAT_EQ(features[b], (-100.0f - s) / 40.0f);
            EXPECT_LT(state.erb_norm_state()[b], before[b]);
        }
    }
}

TEST(SieveState, UnitNormDividesByTheRootOfTheRunningMagnitude) {
    SieveState state(48000, 960, 480, 32, 2);
    state.init_unit_norm_state(96);
    ASSERT_FLOAT_EQ(state.spec_norm_state()[0], 0.001f);
    ASSERT_NEAR(state.spec_norm_state()[95], 0.0001f, 1e-9f);
    std::vector<Complex> spectrum(481, Complex(0.0f, 0.0f)), out(96);
    // 3 + 4i has magnitude 5. With alpha 0.5 the state becomes 2.5 + 0.0005 = 2.5005, and the
    // output is the bin divided by the root of that new value, so the real part is 3 / 1.5813 =
    // 1.897.
    spectrum[0] = {3.0f, 4.0f};
    spectrum[95] = {0.0f, -2.0f};
    spectrum[96] = {9.0f, 9.0f};  // beyond the deep-filtered bins: unused
    sievenet::unit_norm_spec(spectrum, 0.5f, out, state);
    const float s0 = 0.5f * 5.0f + 0.5f * 0.001f;
    const float s95 = 0.5f * 2.0f + 0.5f * 0.0001f;
    EXPECT_FLOAT_EQ(state.spec_norm_state()[0], s0);
    EXPECT_FLOAT_EQ(out[0].real(), 3.0f / std::sqrt(s0));
    EXPECT_FLOAT_EQ(out[0].imag(), 4.0f / std::sqrt(s0));
    EXPECT_FLOAT_EQ(out[95].imag(), -2.0f / std::sqrt(s95));
    // An empty bin stays 0: its state starts above zero, so the division is defined.
    EXPECT_FLOAT_EQ(out[1].real(), 0.0f);
}

TEST(SieveState, SynthesisTreatsDcAndNyquistAsReal) {
    // Two separate states are needed because synthesis keeps the overlap of the previous frame.
    // With a shared one, the second output would differ even for equal spectra.
    SieveState with(48000, 960, 480, 32, 2), without(48000, 960, 480, 32, 2);
    std::vector<Complex> a(481), b(481);
    for (std::size_t i = 0; i < 481; ++i) {
        a[i] = b[i] = Complex(std::cos(0.1f * i), std::sin(0.3f * i));
    }
    // The spectra differ in nothing but the imaginary parts of the first and last bin. Those must
    // be ignored, as both bins are real for any real signal, so the outputs have to match exactly.
    a[0].imag(5.0f);
    a[480].imag(-3.0f);
    b[0].imag(0.0f);
    b[480].imag(0.0f);
    std::vector<float> out_a(480), out_b(480);
    sievenet::frame_synthesis(a, out_a, with);
    sievenet::frame_synthesis(b, out_b, without);
    EXPECT_EQ(out_a, out_b);
}

// Construction, both initialisations and all buffers come before the scope, so the count covers
// just the four calls made for each hop.
TEST(SieveState, PerHopOperationsAllocateNothing) {
    SieveState state(48000, 960, 480, 32, 2);
    state.init_mean_norm_state();
    state.init_unit_norm_state(96);
    std::vector<float> hop(480, 0.25f), out(480), erb(32);
    std::vector<Complex> spectrum(481), spec(96);
    vlmx::testing::AllocationScope scope;
    for (int k = 0; k < 100; ++k) {
        sievenet::frame_analysis(hop, spectrum, state);
        state.feat_erb(spectrum, 0.99f, erb);
        sievenet::unit_norm_spec(spectrum, 0.99f, spec, state);
        sievenet::frame_synthesis(spectrum, out, state);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
