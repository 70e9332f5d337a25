/*
 * Tests DelayEstimator with white noise and delayed copies of it, so the true delay is known in
 * advance. The signals are pushed in 10 ms frames, and the tests follow the published estimate
 * through warm-up, acceptance, tracking and loss. Several expected numbers come straight from the
 * thresholds in the estimator and have to change along with them.
 */
#include "echo_cancellation/delay.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using echo_cancellation::delay::DelayEstimator;
namespace error = echo_cancellation::error;

TEST(DelayEstimatorCreate, ChecksTheRateFirstThenTheMaximumDelay) {
    EXPECT_EQ(DelayEstimator::create(44100, 450).error(), error::Error(error::UnsupportedSampleRate{44100}));
    // Both arguments are invalid here, so the result shows which check comes first.
    EXPECT_EQ(DelayEstimator::create(0, 0).error(), error::Error(error::UnsupportedSampleRate{0}));
    EXPECT_EQ(DelayEstimator::create(48000, 0).error(), error::Error(error::MaxDelayOutOfRange{0}));
    EXPECT_EQ(DelayEstimator::create(48000, 1001).error(), error::Error(error::MaxDelayOutOfRange{1001}));
    EXPECT_EQ(DelayEstimator::create(48000, 1001).error().message(),
              "maximum delay 1001 ms is outside 1..=1000 ms");
    ASSERT_TRUE(DelayEstimator::create(48000, 1000).has_value());
    // Lags are counted at 4 kHz, so 1000 ms is 4000 lags whatever the input rate.
    EXPECT_EQ(DelayEstimator::create(48000, 1000)->max_lag(), 4000u);
}

// Broadband noise as the reference; the microphone hears it `delay` samples
// later, optionally through a second, later path.
struct Echo {
    std::vector<float> reference, mic;
    Echo(std::size_t seconds, std::size_t delay, std::size_t second_delay = 0, float second_gain = 0.0f) {
        const std::size_t n = seconds * 48000;
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        reference.resize(n);
        mic.assign(n, 0.0f);
        for (float& v : reference) v = noise(rng);
        for (std::size_t i = delay; i < n; ++i) mic[i] = 0.5f * reference[i - delay];
        // With the default gain of 0 the loop never starts, which leaves a single path.
        for (std::size_t i = second_delay; second_gain != 0.0f && i < n; ++i) {
            mic[i] += second_gain * reference[i - second_delay];
        }
    }
};

// Pushes whole 480-sample frames only; a remainder shorter than a frame before `to` is dropped.
void feed(DelayEstimator& estimator, const std::vector<float>& mic, const std::vector<float>& ref,
          std::size_t from, std::size_t to) {
    for (std::size_t i = from; i + 480 <= to; i += 480) {
        estimator.push(std::span(mic).subspan(i, 480), std::span(ref).subspan(i, 480));
    }
}

TEST(DelayEstimator, FindsNoiseDelayedByOneHundredMillisecondsAfterItsWarmUp) {
    auto estimator = *DelayEstimator::create(48000, 450);
    Echo echo(3, 4800);
    // 9120 samples at 48 kHz become 760 at 4 kHz, still short of the 800 that the warm-up asks
    // for.
    feed(estimator, echo.mic, echo.reference, 0, 9120);  // 190 ms: still warming up
    EXPECT_FALSE(estimator.estimate().found);
    feed(estimator, echo.mic, echo.reference, 9120, echo.mic.size());
    ASSERT_TRUE(estimator.estimate().found);
    EXPECT_NEAR(estimator.estimate().delay_ms, 100.0f, 1.0f);
    EXPECT_GE(estimator.estimate().peak_ratio, 6.0f);
}

TEST(DelayEstimator, ReportsTheEarlierOfTwoStrongPaths) {
    auto estimator = *DelayEstimator::create(48000, 450);
    // The second path is 80 lags later, inside the 120-lag early window, and the first has 0.5 /
    // 0.8 = 0.625 of its strength, above the half that is needed to win.
    Echo echo(3, 4800, 4800 + 960, 0.8f);  // a louder path 20 ms later
    feed(estimator, echo.mic, echo.reference, 0, echo.mic.size());
    ASSERT_TRUE(estimator.estimate().found);
    EXPECT_NEAR(estimator.estimate().delay_ms, 100.0f, 1.0f);
}

TEST(DelayEstimator, KeepsTheLastDelayForThreeSecondsAfterTheSignalsStopAgreeing) {
    auto estimator = *DelayEstimator::create(48000, 450);
    Echo echo(3, 2400);
    feed(estimator, echo.mic, echo.reference, 0, echo.mic.size());
    ASSERT_TRUE(estimator.estimate().found);
    // Unrelated noise on both sides from now on.
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> mic(480), ref(480);
    // Forgetting makes the old peak fade until it is no longer accepted; from
    // the last acceptance (the last change of the published confidence) the
    // delay stays published for 3 s of samples.
    int last_acceptance = -1;
    int lost_at = -1;
    float confidence = estimator.estimate().confidence;
    // The limit of 6000 frames, one minute of audio, ends the loop if the delay is never given up;
    // the assertions below then fail.
    for (int frame = 0; frame < 6000 && lost_at < 0; ++frame) {
        for (std::size_t i = 0; i < 480; ++i) mic[i] = noise(rng), ref[i] = noise(rng);
        estimator.push(mic, ref);
        if (!estimator.estimate().found) {
            lost_at = frame;
            break;
        }
        EXPECT_NEAR(estimator.estimate().delay_ms, 50.0f, 1.0f);
        // Rejected chunks leave the published confidence untouched, so a changed value marks an
        // acceptance.
        if (estimator.estimate().confidence != confidence) last_acceptance = frame;
        confidence = estimator.estimate().confidence;
    }
    ASSERT_GE(last_acceptance, 0);
    ASSERT_GE(lost_at, 0);
    // Each frame adds 480 / 12 = 40 misses. After 300 frames the count is 12000, which does not
    // yet exceed the limit, and frame 301 does.
    EXPECT_EQ(lost_at - last_acceptance, 301);  // the miss count must exceed 12000
}

TEST(DelayEstimator, ConsumesOnlyTheCommonLength) {
    auto a = *DelayEstimator::create(16000, 100);
    auto b = *DelayEstimator::create(16000, 100);
    Echo echo(1, 480);
    for (std::size_t i = 0; i + 160 <= 16000; i += 160) {
        // The 40 extra reference samples must be dropped, not kept for the next call. If they were
        // kept, the two streams of `a` would slide apart and its estimate would differ from that
        // of `b`.
        a.push(std::span(echo.mic).subspan(i, 160), std::span(echo.reference).subspan(i, 200));
        b.push(std::span(echo.mic).subspan(i, 160), std::span(echo.reference).subspan(i, 160));
    }
    EXPECT_EQ(a.estimate().found, b.estimate().found);
    EXPECT_EQ(a.estimate().delay_ms, b.estimate().delay_ms);
    EXPECT_EQ(a.estimate().confidence, b.estimate().confidence);
}

}  // namespace
