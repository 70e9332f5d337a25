/*
 * Checks the frame converter through its public calls: it is created for a pair of rates and an
 * input frame size, then turns each input frame into one output frame. The filter keeps history
 * between calls, so the tests run several frames before they judge the level. Ratios it does not
 * support are refused at creation with a readable error, and equal rates bypass the filter.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_engine/room/resample.hpp"

namespace {

using audio_engine::room::resample::FrameConv;

// The output frame is frame * to / from. The filter has 72 taps in total, shared among the phases
// of the reduced ratio: 48000 to 32000 is 2/3, so two phases of 36 taps each.
struct RateCase {
    std::uint32_t from, to;
    std::size_t frame, out, taps_per_phase;
};
class FrameConvRates : public testing::TestWithParam<RateCase> {};

TEST_P(FrameConvRates, TurnsEachFrameIntoOneFrameOfTheOtherRateWithUnitGain) {
    const auto c = GetParam();
    auto conv = FrameConv::create(c.from, c.to, c.frame);
    ASSERT_TRUE(conv) << conv.error();
    EXPECT_EQ(conv->taps_per_phase(), c.taps_per_phase);
    EXPECT_EQ(conv->tap_count(), 72u);
    std::vector<float> in(c.frame, 1.0f), out(c.out, -9.0f);
    // The first frames still mix in the empty history; after six the constant input must come out
    // as 1. The -9 fill would expose a sample that was never written.
    for (int i = 0; i < 6; ++i) conv->process(in, out);
    for (float x : out) EXPECT_NEAR(x, 1.0f, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(
    AllowedRates, FrameConvRates,
    testing::Values(RateCase{48000, 16000, 480, 160, 72}, RateCase{48000, 32000, 480, 320, 36},
                    RateCase{16000, 48000, 160, 480, 24}, RateCase{32000, 48000, 320, 480, 24}),
    [](const auto& info) { return std::to_string(info.param.from) + "to" + std::to_string(info.param.to); });

TEST(FrameConv, ARoundTripKeepsASineAtItsLevel) {
    auto down = FrameConv::create(48000, 16000, 480);
    auto up = FrameConv::create(16000, 48000, 160);
    ASSERT_TRUE(down && up);
    std::vector<float> in(480), mid(160), out(480);
    double in_energy = 0.0, out_energy = 0.0;
    for (int hop = 0; hop < 50; ++hop) {
        for (std::size_t i = 0; i < 480; ++i) {
            in[i] = 0.5f * static_cast<float>(
                               std::sin(2.0 * M_PI * 440.0 * static_cast<double>(hop * 480 + i) / 48000.0));
        }
        down->process(in, mid);
        up->process(mid, out);
        // The first ten hops are left out so that the filters' start-up does not lower the
        // measured output energy.
        if (hop < 10) continue;
        for (std::size_t i = 0; i < 480; ++i) {
            in_energy += in[i] * in[i];
            out_energy += out[i] * out[i];
        }
    }
    // Comparing energies instead of samples makes the check independent of the delay the two
    // filters add.
    EXPECT_NEAR(10.0 * std::log10(out_energy / in_energy), 0.0, 0.2);
}

// The refusal depends on the reduced ratio and not on the frame: 441 samples would give exactly
// 480, yet 160/147 is still turned down.
TEST(FrameConv, RefusesRatiosItCannotConvertExactly) {
    auto odd = FrameConv::create(44100, 48000, 441);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "cannot convert 44100 Hz to 48000 Hz exactly (ratio 160/147)");
    auto zero = FrameConv::create(0, 48000, 480);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "sample rates must not be zero");
}

TEST(FrameConv, EqualRatesCopy) {
    auto same = FrameConv::create(48000, 48000, 480);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->pass_through());
    std::vector<float> in(480), out(480, 0.0f);
    // A ramp differs at each sample, so a shift or any filtering would break the exact comparison.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    same->process(in, out);
    EXPECT_EQ(in, out);
}

}  // namespace
