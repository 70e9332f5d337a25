/*
 * Steps a gain ramp sample by sample and checks its length, its exact landing, a target changed
 * midway and a jump when the step is zero.
 */
#include "audio_core/pipeline/gain_ramp.hpp"

#include <gtest/gtest.h>

namespace {

using audio_core::pipeline::GainRamp;

// Advances the caller's ramp itself. The exact comparison relies on the ramp landing on its
// target; the cap ends the loop if it does not.
int samples_to_reach_target(GainRamp& ramp) {
    int n = 0;
    while (ramp.current != ramp.target && n < 100000) {
        ramp.advance();
        ++n;
    }
    return n;
}

TEST(GainRamp, RisesAndFallsOverItsLengthAndLandsExactly) {
    GainRamp ramp = GainRamp::at(0.0f);
    EXPECT_TRUE(ramp.fully_off());
    ramp.set_target(1.0f);
    EXPECT_FALSE(ramp.fully_off());
    const int up = samples_to_reach_target(ramp);
    EXPECT_NEAR(up, 1440, 1);
    EXPECT_EQ(ramp.current, 1.0f);

    ramp.set_target(0.0f);
    const int down = samples_to_reach_target(ramp);
    EXPECT_NEAR(down, 1440, 1);
    EXPECT_EQ(ramp.current, 0.0f);
    EXPECT_TRUE(ramp.fully_off());
}

TEST(GainRamp, ATargetChangedMidwayContinuesFromTheCurrentValue) {
    GainRamp ramp = GainRamp::at(0.0f);
    ramp.set_target(1.0f);
    for (int i = 0; i < 720; ++i) ramp.advance();
    const float midway = ramp.current;
    EXPECT_NEAR(midway, 0.5f, 1e-3f);
    ramp.set_target(0.0f);
    // The remaining distance is spread over the full 1440 samples again, so a fall from 0.5 is
    // half as steep as one from 1.
    EXPECT_FLOAT_EQ(ramp.step, -midway / 1440.0f);
    ramp.advance();
    EXPECT_LT(ramp.current, midway);
    EXPECT_NEAR(samples_to_reach_target(ramp), 1439, 1);
}

TEST(GainRamp, AZeroStepJumpsToTheTarget) {
    GainRamp ramp = GainRamp::at(0.25f);
    ramp.target = 0.75f;  // target moved without a step, as a direct reset does
    ramp.step = 0.0f;
    EXPECT_EQ(ramp.advance(), 0.75f);
}

}  // namespace
