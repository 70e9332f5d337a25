#include "audio_engine/ref_rate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using audio_engine::ref_rate::RateEstimator;

struct DriftCase {
    double ppm;
    int lump_hops;  // the capture writes once every so many hops
};

class RateFit : public testing::TestWithParam<DriftCase> {};

// A capture whose clock runs `ppm` off the hops', handing its audio over in
// lumps: after 30 s the fit gives the clock's drift within a few ppm, however
// the writer's position jumps from lump to lump.
TEST_P(RateFit, GivesTheClocksDriftThroughLumpyWrites) {
    const DriftCase c = GetParam();
    RateEstimator fit(480.0, 3000.0, 1000);
    double produced = 0.0, written = 0.0;
    for (int hop = 0; hop < 3000; ++hop) {
        produced += 480.0 * (1.0 + c.ppm * 1e-6);
        if (hop % c.lump_hops == c.lump_hops - 1) written = std::floor(produced);
        fit.add(written);
        if (hop < 999) {
            EXPECT_FALSE(fit.drift().has_value()) << hop;
        }
    }
    ASSERT_TRUE(fit.drift().has_value());
    EXPECT_NEAR(*fit.drift() * 1e6, c.ppm, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, RateFit,
                         testing::Values(DriftCase{0.0, 1}, DriftCase{0.0, 4}, DriftCase{100.0, 4},
                                         DriftCase{-100.0, 2}, DriftCase{-300.0, 4}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// After a reset the fit answers only once it has seen enough hops again, and
// what came before (here a count 40 ms behind) no longer counts.
TEST(RateEstimator, AResetForgetsTheCountBeforeIt) {
    RateEstimator fit(480.0, 3000.0, 1000);
    double written = 0.0;
    for (int hop = 0; hop < 1500; ++hop) fit.add(written += 480.0);
    ASSERT_TRUE(fit.drift().has_value());
    written -= 1920.0;
    fit.reset();
    EXPECT_FALSE(fit.drift().has_value());
    for (int hop = 0; hop < 1000; ++hop) fit.add(written += 480.0);
    ASSERT_TRUE(fit.drift().has_value());
    EXPECT_NEAR(*fit.drift() * 1e6, 0.0, 1.0);
}

}  // namespace
