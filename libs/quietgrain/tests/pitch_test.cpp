/*
 * Runs the pitch finder on synthetic buffers whose period is known and checks the period, in
 * samples, and the gain it reports. The finder remembers its previous result and favours it, so
 * tests call process several times on one finder to reach a steady answer, or use a fresh finder
 * to see a frame judged on its own. The correlation routine beneath it is checked by hand-worked
 * numbers.
 */
#include "quietgrain/pitch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using quietgrain::pitch::PITCH_BUF_SIZE;
using quietgrain::pitch::PitchFinder;

// A voiced-like tone: four harmonics of one period, in 16-bit scale.
std::vector<float> harmonic_buffer(double period) {
    std::vector<float> b(PITCH_BUF_SIZE);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double ph = 2.0 * std::numbers::pi * static_cast<double>(i) / period;
        b[i] = static_cast<float>(3000.0 * (std::sin(ph) + 0.5 * std::sin(2 * ph) + 0.3 * std::sin(3 * ph) +
                                            0.2 * std::sin(4 * ph)));
    }
    return b;
}

// With no energy no lag stands out, so this pins the fallback: 766, twice the half-rate lag 383,
// and a gain of exactly 0. A NaN gain would fail the comparison.
TEST(PitchSearch, AllZeroBufferGivesLongestHalfRatePeriodWithZeroGain) {
    PitchFinder finder;
    const std::vector<float> zeros(PITCH_BUF_SIZE, 0.0f);
    EXPECT_EQ(finder.process(zeros), 766u);
    EXPECT_EQ(finder.last_period(), 766u);
    EXPECT_EQ(finder.last_gain(), 0.0f);
}

struct PeriodCase {
    double period;
    std::size_t want;
};

class PitchOfTone : public testing::TestWithParam<PeriodCase> {};

// Short periods check that multiples are not taken for the period; long ones
// that the search reaches the end of its range.
TEST_P(PitchOfTone, FindsThePeriodNotAMultiple) {
    const auto [period, want] = GetParam();
    PitchFinder finder;
    const auto buffer = harmonic_buffer(period);
    std::size_t found = 0;
    for (int frame = 0; frame < 3; ++frame) found = finder.process(buffer);
    EXPECT_NEAR(static_cast<double>(found), static_cast<double>(want), 1.0);
    EXPECT_GT(finder.last_gain(), 0.9f);
}

// A tone of period 60 matches itself equally well at 120, 180 and so on up to 720, all inside the
// search range, so the short cases are the ones where a multiple could win.
INSTANTIATE_TEST_SUITE_P(Periods, PitchOfTone,
                         testing::Values(PeriodCase{60, 60}, PeriodCase{80, 80}, PeriodCase{100, 100},
                                         PeriodCase{123, 123}, PeriodCase{200, 200}, PeriodCase{300, 300},
                                         PeriodCase{500, 500}, PeriodCase{700, 700}, PeriodCase{766, 766}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, hence the
                             // cast that drops the decimals. Two periods with the same whole part
                             // would clash.
                             return "period" + std::to_string(static_cast<int>(info.param.period));
                         });

// Period 400 with its odd harmonics weak: on its own it reads as 400, but
// right after a clear period of 200 the continuity term keeps 200.
std::vector<float> ambiguous_buffer() {
    std::vector<float> b(PITCH_BUF_SIZE);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double ph = 2.0 * std::numbers::pi * static_cast<double>(i) / 400.0;
        double v = 0;
        // A lag of 200 is half a period of 400: it leaves the even harmonics unchanged and flips
        // the sign of the odd ones. Weakening the odd ones to 0.35 makes 200 nearly as good a
        // match as 400.
        for (int h = 1; h <= 8; ++h) v += (h % 2 ? 0.35 : 1.0) / h * std::sin(h * ph + 0.3 * h);
        b[i] = static_cast<float>(3000.0 * v);
    }
    return b;
}

TEST(PitchSearch, PreviousPeriodTipsAnAmbiguousFrameTowardsItself) {
    PitchFinder fresh;
    EXPECT_NEAR(static_cast<double>(fresh.process(ambiguous_buffer())), 400.0, 1.0);

    PitchFinder primed;
    const auto clear = harmonic_buffer(200);
    for (int frame = 0; frame < 3; ++frame) primed.process(clear);
    ASSERT_NEAR(static_cast<double>(primed.last_period()), 200.0, 1.0);
    EXPECT_NEAR(static_cast<double>(primed.process(ambiguous_buffer())), 200.0, 1.0);
}

TEST(PitchSearch, NeverReportsAPeriodBelowTheMinimum) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 2000.0f);
    // Tones far above the voice range and plain noise.
    for (const double period : {8.0, 17.0, 25.0, 33.0, 45.0}) {
        PitchFinder finder;
        const auto buffer = harmonic_buffer(period);
        for (int frame = 0; frame < 3; ++frame) EXPECT_GE(finder.process(buffer), 60u) << "period " << period;
    }
    PitchFinder finder;
    std::vector<float> buffer(PITCH_BUF_SIZE);
    for (int frame = 0; frame < 50; ++frame) {
        for (float& x : buffer) x = noise(rng);
        const auto p = finder.process(buffer);
        EXPECT_GE(p, 60u);
        EXPECT_LE(p, 768u);
    }
}

TEST(PitchSearch, CrossCorrelationSumsOverTheFirstInput) {
    const std::vector<float> x = {1, 2, 3, 4};
    const std::vector<float> y = {1, 0, 0, 0, 2, 1};
    std::vector<float> out(3, -9.0f);
    // Each output is the sum of x[j] * y[i + j], so three lags of four samples need 4 + 3 - 1 = 6
    // values of y. Lag 1 gives 4 * 2 = 8 and lag 2 gives 3 * 2 + 4 * 1 = 10.
    quietgrain::pitch::pitch_xcorr(x, y, out, 3);
    EXPECT_EQ(out, (std::vector<float>{1, 8, 10}));
}

}  // namespace
