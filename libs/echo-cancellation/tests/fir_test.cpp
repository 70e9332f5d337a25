/*
 * Checks the resampling filters through their output alone: the shape of the low-pass taps, the
 * level of constants and tones, and plain copying at factor one. Each test builds its own filter
 * and feeds it equal-sized frames in sequence. State carried between frames matters, so the level
 * tests run several frames and judge only later output.
 */
#include "echo_cancellation/fir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace {

using echo_cancellation::fir::Decimator;
using echo_cancellation::fir::Interpolator;
using echo_cancellation::fir::lowpass_for;

TEST(Lowpass, HasTheTapCountOfItsFactorAndIsSymmetricWithUnitGain) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{1, 1}, {2, 49}, {3, 97}};
    for (const auto& [factor, count] : cases) {
        const std::vector<float> taps = lowpass_for(factor);
        ASSERT_EQ(taps.size(), count) << "factor " << factor;
        // The 0.0 start value makes the sum run in double, so rounding across 97 floats does not
        // eat into the tolerance.
        EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6) << "factor " << factor;
        for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]);
    }
    EXPECT_EQ(lowpass_for(1).front(), 1.0f);
}

TEST(Decimator, PassesAConstantAtUnitLevel) {
    Decimator decimator(3, 480);
    std::vector<float> in(480, 1.0f), out(160);
    // Each call overwrites `out`, so only the third frame is judged and the start-up transient is
    // ignored.
    for (int frame = 0; frame < 3; ++frame) decimator.process(in, out);
    for (float v : out) EXPECT_NEAR(v, 1.0f, 1e-5f);
}

TEST(Interpolator, EveryPhaseKeepsAConstantAtUnitLevel) {
    Interpolator interpolator(3, 160);
    std::vector<float> in(160, 1.0f), out(480);
    for (int frame = 0; frame < 3; ++frame) interpolator.process(in, out);
    for (float v : out) EXPECT_NEAR(v, 1.0f, 1e-3f);
}

double decimated_rms(double hz) {
    Decimator decimator(3, 480);
    std::vector<float> in(480), out(160);
    double sum = 0.0;
    std::size_t n = 0;
    for (int frame = 0; frame < 10; ++frame) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            // The sample index runs on across frames, which keeps the phase continuous; restarting
            // it could add a click at each frame border.
            in[i] = static_cast<float>(
                std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame * 480 + i) / 48000.0));
        }
        decimator.process(in, out);
        if (frame < 2) continue;
        // The comma keeps both updates in the loop body; eight counted frames of 160 give n =
        // 1280.
        for (float v : out) sum += v * v, ++n;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

TEST(Decimator, KeepsTheBandBelowEightKilohertzAndRejectsTheBandAbove) {
    EXPECT_NEAR(decimated_rms(4000.0), std::sqrt(0.5), 0.01);
    // At the 16 kHz output rate an unfiltered 12 kHz tone would fold to 4 kHz with an RMS near
    // 0.707.
    EXPECT_LT(decimated_rms(12000.0), 0.01);
}

TEST(Filters, FactorOneCopies) {
    Decimator decimator(1, 160);
    Interpolator interpolator(1, 160);
    std::vector<float> in(160), mid(160), out(160);
    // A ramp makes every sample different, so a shift or swap would break the exact comparison.
    std::iota(in.begin(), in.end(), 0.0f);
    decimator.process(in, mid);
    interpolator.process(mid, out);
    EXPECT_EQ(out, in);
}

}  // namespace
