#include "echo_cancellation/drift.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using echo_cancellation::delay::DelayEstimate;
using echo_cancellation::drift::DriftTracker;
using echo_cancellation::drift::RefResampler;

// Feeds `seconds` of frames whose delay follows delay_at(t).
template <class F>
void run(DriftTracker& tracker, double seconds, F delay_at) {
    const int frames = static_cast<int>(seconds * 100.0);
    for (int i = 0; i < frames; ++i) {
        tracker.update(DelayEstimate{true, static_cast<float>(delay_at(i * 0.01)), 0.5f, 10.0f});
    }
}

struct DriftCase {
    double ms_per_second;
    double want_ratio;
};

TEST(DriftTracker, TurnsTheDelaySlopeIntoARatio) {
    const std::vector<DriftCase> cases{
        {0.0, 0.0},      // a still delay
        {0.1, -100e-6},  // 1 ms every 10 s
        {-0.1, 100e-6},  // the reference runs fast
        {0.005, 0.0},    // 5 ppm: inside the dead band
        {1.8, -0.0018},  // the fastest drift the jump test lets through is 2 ms/s
    };
    for (const DriftCase& c : cases) {
        DriftTracker tracker;
        run(tracker, 12.0, [&](double t) { return 50.0 + c.ms_per_second * t; });
        EXPECT_NEAR(tracker.ratio(), c.want_ratio, 10e-6) << c.ms_per_second << " ms/s";
    }
}

TEST(DriftTracker, NeedsAnEightSecondSpanBeforeItReports) {
    DriftTracker tracker;
    run(tracker, 8.0, [](double t) { return 50.0 + 0.1 * t; });
    EXPECT_EQ(tracker.ratio(), 0.0);
    run(tracker, 1.0, [](double t) { return 50.8 + 0.1 * t; });
    EXPECT_NEAR(tracker.ratio(), -100e-6, 10e-6);
}

TEST(DriftTracker, DropsAnOutlierAndRestartsAfterALastingJump) {
    DriftTracker tracker;
    run(tracker, 10.0, [](double t) { return 50.0 + 0.1 * t; });
    const double before = tracker.ratio();
    EXPECT_NEAR(before, -100e-6, 10e-6);
    // One point 20 ms away is dropped; the fit goes on unchanged.
    run(tracker, 0.5, [](double) { return 70.0; });
    run(tracker, 2.0, [](double t) { return 51.0 + 0.1 * t; });
    EXPECT_NEAR(tracker.ratio(), -100e-6, 10e-6);
    // A delay that stays 20 ms away restarts the history at its 6th point;
    // a still delay there then fits to 0 once 8 s are covered.
    run(tracker, 12.0, [](double) { return 90.0; });
    EXPECT_EQ(tracker.ratio(), 0.0);
}

TEST(RefResampler, RatioZeroDelaysByNinetySixSamples) {
    RefResampler resampler(160);
    std::vector<float> input(1600), output;
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = std::sin(0.05f * static_cast<float>(i)) + 0.3f * std::sin(0.31f * static_cast<float>(i));
    for (std::size_t f = 0; f < 10; ++f) {
        std::vector<float> frame(input.begin() + static_cast<std::ptrdiff_t>(f * 160),
                                 input.begin() + static_cast<std::ptrdiff_t>(f * 160 + 160));
        resampler.process(frame, 0.0);
        output.insert(output.end(), frame.begin(), frame.end());
    }
    for (std::size_t i = 96; i < output.size(); ++i) ASSERT_NEAR(output[i], input[i - 96], 1e-5f) << i;
    EXPECT_EQ(resampler.read_offset(), 96.0);
}

// A jump of the offset is a step of the reference's alignment, which costs
// the canceller its hold on the echo: at either end of the history the
// offset stays where it is.
TEST(RefResampler, ReadOffsetMovesContinuouslyAndHoldsAtTheEnds) {
    struct Case {
        double ratio;
        int frames;
        double end;
    };
    for (const Case c :
         {Case{0.002, 3000, RefResampler::kMinOffset}, Case{-0.002, 8000, RefResampler::kMaxOffset}}) {
        RefResampler resampler(160);
        std::vector<float> frame(160, 0.0f);
        double last = resampler.read_offset();
        double biggest_step = 0.0;
        for (int f = 0; f < c.frames; ++f) {
            resampler.process(frame, c.ratio);
            biggest_step = std::max(biggest_step, std::abs(resampler.read_offset() - last));
            last = resampler.read_offset();
        }
        EXPECT_LE(biggest_step, 160 * std::abs(c.ratio) + 1e-9) << c.ratio;
        EXPECT_NEAR(resampler.read_offset(), c.end, 160 * std::abs(c.ratio)) << c.ratio;
    }
}

}  // namespace
