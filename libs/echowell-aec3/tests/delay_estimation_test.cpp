#include <gtest/gtest.h>

#include <cmath>

#include <random>
#include <string>

#include "echo_scenario.hpp"
#include "echowell_aec3/matched_filter_lag_aggregator.hpp"
#include "echowell_aec3/render_delay_controller.hpp"

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::config::EchoCanceller3Config;
using echowell_aec3::echo_path_delay::DelayEstimateQuality;
using echowell_aec3::matched_filter::MatchedLag;
using echowell_aec3::matched_filter_lag_aggregator::MatchedFilterLagAggregator;

// Broadband noise, delayed by `delay` samples into the capture, through the
// block processor; returns the delay it aligned to last, in blocks.
std::optional<echowell_aec3::echo_path_delay::EchoPathDelay> estimate(std::size_t delay, std::size_t blocks,
                                                                      float level = 3000.0f) {
    auto bp = echowell_aec3::block_processor::BlockProcessor::with_backend(
        echowell_simd::kVectorBackend, EchoCanceller3Config{}, 16000, 1, 1);
    echo_scenario::Source render(echo_scenario::Source::Kind::White, 11, level);
    echo_scenario::Source silence(echo_scenario::Source::Kind::Silence, 0, 0.0f);
    echo_scenario::EchoPath path({0.5f}, delay);
    echo_scenario::run(bp, render, silence, path, static_cast<double>(blocks) / 250.0);
    return bp.delay_estimate();
}

class DelayFound : public testing::TestWithParam<std::size_t> {};

TEST_P(DelayFound, WithinOneBlock) {
    const std::size_t delay = GetParam();
    const auto reported = estimate(delay, 500);
    ASSERT_TRUE(reported.has_value());
    // The alignment keeps 32 samples of headroom before the echo and counts
    // whole blocks, so it never passes the echo and lies within a block of
    // (delay - 32) / 64.
    const double want = (static_cast<double>(delay) - 32.0) / 64.0;
    EXPECT_NEAR(static_cast<double>(reported->delay), want, 1.0) << "delay " << delay;
    EXPECT_LE(static_cast<double>(reported->delay) * 64.0, static_cast<double>(delay));
    EXPECT_EQ(reported->quality, DelayEstimateQuality::Refined);
}

INSTANTIATE_TEST_SUITE_P(Samples, DelayFound, testing::Values(37u, 150u, 600u, 2400u),
                         [](const auto& info) { return std::string("delay") + std::to_string(info.param); });

TEST(DelayEstimation, NoDelayIsFoundAtZeroLagSinceTapZeroIsNeverReliable) {
    // The matched filters do not trust a peak in their first three taps, so
    // a capture exactly aligned with the render keeps the default alignment.
    const auto reported = estimate(0, 500);
    if (reported) {
        EXPECT_LE(reported->delay, 1u);
    }
}

TEST(DelayEstimation, TooQuietRenderNeverReportsADelay) {
    // 100 in 16-bit scale stays below the matched filters' excitation limit.
    EXPECT_FALSE(estimate(600, 500, 100.0f).has_value());
}

// After the echo moves from 1280 samples to 1280 + `step` samples once the
// first delay has been refined: the reported delay in blocks 4 s later, and
// how far below the capture the linear output was in the last second.
struct AfterStep {
    std::size_t delay;
    double linear_below_capture_db;
};
AfterStep after_step(std::size_t step) {
    auto bp = echowell_aec3::block_processor::BlockProcessor::with_backend(
        echowell_simd::kVectorBackend, EchoCanceller3Config{}, 16000, 1, 1);
    std::mt19937 rng(21);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    std::vector<float> history(4096, 0.0f);
    std::size_t pos = 0;
    Block render(1, 1), capture(1, 1), linear(1, 1);
    double capture_energy = 0.0, linear_energy = 0.0;
    for (int b = 0; b < 1500; ++b) {
        const std::size_t delay = 1280 + (b >= 500 ? step : 0);
        for (std::size_t i = 0; i < 64; ++i) {
            history[pos] = noise(rng);
            render.view(0, 0)[i] = history[pos];
            capture.view(0, 0)[i] = 0.5f * history[(pos + history.size() - delay) % history.size()];
            pos = (pos + 1) % history.size();
        }
        if (b >= 1250) {
            for (float v : capture.view(0, 0)) capture_energy += static_cast<double>(v) * v;
        }
        bp.buffer_render(render);
        bp.process_capture(false, false, &linear, capture);
        if (b >= 1250) {
            for (float v : linear.view(0, 0)) linear_energy += static_cast<double>(v) * v;
        }
        if (b == 499) {
            EXPECT_EQ(bp.delay_estimate()->quality, DelayEstimateQuality::Refined);
            EXPECT_EQ(bp.delay_estimate()->delay, 19u);
        }
    }
    return {bp.delay_estimate()->delay, 10.0 * std::log10(capture_energy / (linear_energy + 1e-9))};
}

// A later echo that the filter still covers keeps the alignment (the filter
// follows it); one beyond the filter's reach moves the alignment there.
TEST(DelayEstimation, ALaterEchoWithinTheFilterKeepsTheAlignmentAndOneBeyondMovesIt) {
    struct Case {
        std::size_t step, delay;
    };
    for (const Case c : {Case{64, 19}, Case{128, 19}, Case{1280, 39}}) {
        const AfterStep a = after_step(c.step);
        EXPECT_EQ(a.delay, c.delay) << "step " << c.step;
        EXPECT_GT(a.linear_below_capture_db, 20.0) << "step " << c.step;
    }
}

TEST(LagAggregator, ReportsCoarseAfterSixAgreeingLagsAndRefinedAfterTwentyOne) {
    const EchoCanceller3Config config;
    MatchedFilterLagAggregator aggregator(2432, config);
    const MatchedLag lag{200, 200};
    for (int i = 1; i <= 25; ++i) {
        const auto result = aggregator.aggregate(lag);
        if (i <= 5) {
            EXPECT_FALSE(result.has_value()) << i;
        } else {
            ASSERT_TRUE(result.has_value()) << i;
            EXPECT_EQ(result->quality, i <= 20 ? DelayEstimateQuality::Coarse : DelayEstimateQuality::Refined)
                << i;
            // Reported in whole blocks of 16 decimated samples, behind the headroom.
            EXPECT_EQ(result->delay, static_cast<std::size_t>(((200 - 8) >> 4) << 4));
        }
    }
    EXPECT_TRUE(aggregator.significant_candidate_found());
    aggregator.reset(false);
    EXPECT_TRUE(aggregator.significant_candidate_found()) << "a partial reset keeps the flag";
    aggregator.reset(true);
    EXPECT_FALSE(aggregator.significant_candidate_found());
}

TEST(LagAggregator, AbsentLagGivesNoResult) {
    MatchedFilterLagAggregator aggregator(2432, EchoCanceller3Config{});
    EXPECT_FALSE(aggregator.aggregate(std::nullopt).has_value());
}

}  // namespace
