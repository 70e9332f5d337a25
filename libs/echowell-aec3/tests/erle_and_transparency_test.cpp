/*
 * Checks the section layout of the signal dependent ERLE estimator and the on and off decisions of
 * the two transparent mode classifiers, without processing audio. A classifier gets a handful of
 * flags per block through update() and keeps its history inside the object, so the number and
 * order of the calls are the scenario. Where a threshold is counted in blocks, the flag is checked
 * on both sides of it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "echowell_aec3/signal_dependent_erle_estimator.hpp"
#include "echowell_aec3/transparent_mode.hpp"

namespace {

using echowell_aec3::config::EchoCanceller3Config;

TEST(SignalDependentErle, SectionsGrowFromTwoBlocksAndTheLastTakesTheRest) {
    EchoCanceller3Config config;
    config.erle_sections = 4;
    echowell_aec3::signal_dependent_erle_estimator::SignalDependentErleEstimator estimator(config, 1);
    // The sections are 2, 3, 3 and 5 blocks wide: the last one runs to the end of the 13-block
    // filter instead of stopping at the usual 3.
    EXPECT_EQ(estimator.section_boundaries(), (std::vector<std::size_t>{0, 2, 5, 8, 13}));
    // No update has run yet, so each band must still hold the configured minimum exactly.
    for (float v : estimator.erle()[0]) EXPECT_EQ(v, config.erle_min);
}

TEST(TransparentMode, ConfigurationChoosesTheClassifier) {
    EchoCanceller3Config config;
    // The cast also yields null for a null pointer, so this proves both that a classifier exists
    // and which one it is.
    EXPECT_NE(dynamic_cast<echowell_aec3::transparent_mode::CountingTransparentMode*>(
                  echowell_aec3::transparent_mode::TransparentMode::create(config).get()),
              nullptr);
    config.probabilistic_transparent_mode = true;
    EXPECT_NE(dynamic_cast<echowell_aec3::transparent_mode::ProbabilisticTransparentMode*>(
                  echowell_aec3::transparent_mode::TransparentMode::create(config).get()),
              nullptr);
    // The probabilistic switch is still on here, so the null result shows that a bounded ERL takes
    // precedence over it.
    config.erl_bounded = true;
    EXPECT_EQ(echowell_aec3::transparent_mode::TransparentMode::create(config), nullptr);
}

TEST(TransparentMode, CountingClassifierTurnsOnAfterFifteenHundredStrongBlocksWithoutConvergence) {
    echowell_aec3::transparent_mode::CountingTransparentMode mode(EchoCanceller3Config{});
    // Checking every block catches a classifier that turns on early: blocks 1 to 1500 must stay
    // off and block 1501 must be on.
    for (int block = 1; block <= 1501; ++block) {
        mode.update(0, false, false, false, false, /*active_render=*/true, false);
        ASSERT_EQ(mode.active(), block == 1501) << block;
    }
    // Twice as many blocks but no active render: silence of the far end must not count as
    // evidence.
    echowell_aec3::transparent_mode::CountingTransparentMode silent(EchoCanceller3Config{});
    for (int block = 0; block < 3000; ++block) silent.update(0, false, false, false, false, false, false);
    EXPECT_FALSE(silent.active());
}

TEST(TransparentMode, ProbabilisticClassifierRisesWithoutConvergenceAndFallsOnIt) {
    echowell_aec3::transparent_mode::ProbabilisticTransparentMode mode;
    int blocks = 0;
    // The limit keeps a probability that never rises from looping forever; the assertion below
    // then reports it.
    while (!mode.active() && blocks < 1000) {
        mode.update(0, false, false, false, false, true, false);
        ++blocks;
    }
    ASSERT_TRUE(mode.active());
    // A converged block divides the odds by ten; the mode leaves only below 0.5.
    mode.update(0, false, false, /*any_coarse_filter_converged=*/true, false, true, false);
    // By that rule odds of 20 fall to 2, a probability of 0.67, and after a second such block to
    // 0.2, which is 0.17. So one converged block leaves the mode on and two end it.
    EXPECT_LT(mode.probability(), 0.7f);
    EXPECT_TRUE(mode.active());
    mode.update(0, false, false, true, false, true, false);
    EXPECT_LT(mode.probability(), 0.2f);
    EXPECT_FALSE(mode.active());
}

}  // namespace
