/*
 * Drives the gain control one hop at a time with synthetic silence, constant levels and single
 * peaks, and compares the reported gain, speech flag and noise floor with formulas worked out in
 * the tests. State builds up inside the Runner's AGC from hop to hop, so the order of runs
 * matters: the tests that need speech play 50 hops of silence first to bring the noise floor down.
 * Further checks cover the peak guard, the soft clip, switching off, non-finite samples, the
 * suppressor's verdicts and allocations per hop.
 */
#include "audio_core/agc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace {

using audio_core::agc::AgcConstants;
using audio_core::agc::AgcReport;
using audio_core::agc::InputAgc;

// 10 ms at 48 kHz; the hop counts and time constants expected below rest on this length.
constexpr std::size_t kHop = 480;

// A hop whose mean square is `db` dB (a constant amplitude).
std::vector<float> level_hop(float db, std::size_t n = kHop) {
    // Decibels of power become an amplitude through the square root: -20 dB is a mean square of
    // 0.01, so samples of 0.1.
    return std::vector<float>(n, std::sqrt(std::pow(10.0f, db / 10.0f)));
}

// Keeps the AGC together with an output buffer sized once, so run() needs no new storage and tests
// can read the last hop's samples from out.
struct Runner {
    explicit Runner(std::size_t hop = kHop) : agc(hop, AgcConstants{}), out(hop) {}
    AgcReport run(bool enabled, const std::vector<float>& in) { return agc.process(enabled, in, out); }
    InputAgc agc;
    std::vector<float> out;
};

struct HopCounts {
    std::size_t hop;
    std::uint32_t speech_min, warmup, hang, hold;
};

class AgcHopCounts : public testing::TestWithParam<HopCounts> {};

TEST_P(AgcHopCounts, AreComputedInSinglePrecision) {
    const HopCounts& c = GetParam();
    InputAgc agc(c.hop, AgcConstants{});
    EXPECT_EQ(agc.speech_min_hops(), c.speech_min);
    EXPECT_EQ(agc.warmup_hops(), c.warmup);
    EXPECT_EQ(agc.hang_hops(), c.hang);  // 16 for 10 ms hops: 0.15 / 0.01 is just above 15
    EXPECT_EQ(agc.suppressor_hold_hops(), c.hold);
}

// Doubling the hop halves the counts, rounded up: a hang of 0.15 s over 20 ms is 7.5, hence 8. The
// 48000000-sample hop lasts 1000 s and shows that a count does not fall below one.
INSTANTIATE_TEST_SUITE_P(Hops, AgcHopCounts,
                         testing::Values(HopCounts{480, 40, 50, 16, 6}, HopCounts{960, 20, 25, 8, 3},
                                         HopCounts{48000000, 1, 1, 1, 1}),
                         [](const auto& info) { return "hop" + std::to_string(info.param.hop); });

TEST(InputAgc, SilenceDrivesTheFloorDownAndNeverCountsAsSpeech) {
    Runner r;
    const std::vector<float> silence(kHop, 0.0f);
    AgcReport first = r.run(true, silence);
    // One hop takes the floor a quarter of the way from its start at -75 dB to the -120 dB of
    // silence: -75 - 11.25 = -86.25 dB.
    EXPECT_FLOAT_EQ(r.agc.noise_floor_db(), -75.0f + 0.25f * (-120.0f + 75.0f));
    EXPECT_FALSE(first.speech);
    for (int i = 0; i < 200; ++i) {
        const AgcReport rep = r.run(true, silence);
        ASSERT_FALSE(rep.speech);
        ASSERT_EQ(rep.gain_db, 0.0f);
        ASSERT_EQ(rep.speech_level_db, -120.0f);
    }
    // Compared exactly because the floor stops at a limit of -100 dB instead of creeping on
    // towards -120.
    EXPECT_EQ(r.agc.noise_floor_db(), -100.0f);
}

TEST(InputAgc, ASteadyLevelBecomesTheFloor) {
    Runner r;
    const std::vector<float> hop = level_hop(-30.0f);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(r.run(true, hop).speech) << "hop " << i;
    // The floor settles 3.5 dB below the steady level, not on it.
    EXPECT_NEAR(r.agc.noise_floor_db(), -33.5f, 0.1f);
}

TEST(InputAgc, LoudSpeechAfterSilenceIsLoweredTowardsTheTarget) {
    Runner r;
    const std::vector<float> silence(kHop, 0.0f);
    for (int i = 0; i < 50; ++i) r.run(true, silence);
    EXPECT_EQ(r.agc.noise_floor_db(), -100.0f);

    const std::vector<float> loud = level_hop(-20.0f);
    float previous_gain = 0.0f;
    for (int i = 1; i <= 40; ++i) {
        const AgcReport rep = r.run(true, loud);
        ASSERT_TRUE(rep.speech) << "hop " << i;
        // Speech is flagged from the first loud hop, but level and gain keep their starting values
        // until 40 hops of it, the speech minimum at this hop size, have been gathered.
        if (i < 40) {
            ASSERT_EQ(rep.gain_db, 0.0f) << "hop " << i;
            ASSERT_EQ(rep.speech_level_db, -120.0f) << "hop " << i;
        } else {
            // The first step covers 1 - exp(-0.01 / 1.5), about 0.66 % of the way to -4 dB, so the
            // gain is about -0.027 dB here.
            EXPECT_NEAR(rep.speech_level_db, -20.0f, 1e-3f);
            // The desired gain heads for -24 - (-20) = -4 dB with the attack coefficient.
            EXPECT_NEAR(rep.gain_db, -4.0f * (1.0f - std::exp(-0.01f / 1.5f)), 1e-4f);
            previous_gain = rep.gain_db;
        }
    }
    // 2000 hops are 20 s, more than 13 attack time constants, so the gain has settled by the end.
    // On the way it may only fall, by at most 3 dB per hop.
    for (int i = 0; i < 2000; ++i) {
        const AgcReport rep = r.run(true, loud);
        ASSERT_LE(rep.gain_db, previous_gain);
        ASSERT_GE(rep.gain_db, previous_gain - 3.0f);
        previous_gain = rep.gain_db;
    }
    EXPECT_NEAR(previous_gain, -4.0f, 0.01f);
    EXPECT_NEAR(r.out[100], level_hop(-20.0f)[0] * std::pow(10.0f, -4.0f / 20.0f), 1e-3f);
}

TEST(InputAgc, PeakGuardCutsAtOnceAndRecoversWithItsCoefficient) {
    Runner r;
    std::vector<float> hop(kHop, 0.0f);
    hop[200] = 0.9f;
    r.run(true, hop);
    // The guard brings the peak down to -3 dB, an amplitude of about 0.708: 0.708 / 0.9 = 0.7866.
    const float cut = std::pow(10.0f, -3.0f / 20.0f) / 0.9f;
    EXPECT_NEAR(r.agc.peak_guard(), cut, 1e-5f);
    EXPECT_NEAR(cut, 0.7866f, 1e-4f);
    EXPECT_NEAR(r.out[200], 0.9f * cut, 1e-5f);  // the cut is complete 48 samples into the hop

    const std::vector<float> quiet(kHop, 0.0f);
    r.run(true, quiet);
    // With an 80 ms time constant one hop recovers about 11.8 % of the missing gain, from 0.7866
    // to about 0.812.
    const float recovery = 1.0f - std::exp(-0.01f / 0.08f);
    EXPECT_NEAR(r.agc.peak_guard(), cut + (1.0f - cut) * recovery, 1e-5f);
}

TEST(InputAgc, SoftClipKeepsTheOutputBelowOne) {
    Runner r;
    std::vector<float> hop(kHop, 0.0f);
    hop[0] = 1.5f;  // the cut ramps over 48 samples, so the first sample still sees almost unity gain
    r.run(true, hop);
    // The first of 48 ramp steps lowers 1.5 only to about 1.4835. That is over the knee at 0.8,
    // where the tanh squeezes the excess into the remaining 0.2 and gives about 0.9996.
    const float lin = std::pow(10.0f, -3.0f / 20.0f) / 1.5f;
    const float y = 1.5f * (1.0f + (lin - 1.0f) / 48.0f);
    const float k = 1.0f - 0.8f;
    EXPECT_NEAR(r.out[0], 0.8f + k * std::tanh((y - 0.8f) / k), 1e-6f);
    EXPECT_GT(r.out[0], 0.99f);
    EXPECT_LT(r.out[0], 1.0f);
}

TEST(InputAgc, SwitchedOffItSlewsBackToUnityThenPassesTheInputThrough) {
    Runner r;
    const std::vector<float> silence(kHop, 0.0f);
    for (int i = 0; i < 50; ++i) r.run(true, silence);
    const std::vector<float> soft = level_hop(-40.0f);  // wants +16 dB, limited to +6
    AgcReport rep;
    for (int i = 0; i < 3000; ++i) rep = r.run(true, soft);
    ASSERT_GT(rep.gain_db, 5.9f);
    const float desired = r.agc.desired_gain_db();

    std::vector<float> input = soft;
    // Processing would turn a NaN into zero, so finding it in the output later proves that the
    // input was copied untouched.
    input[10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NEAR(r.run(false, input).gain_db, rep.gain_db - 3.0f, 1e-5f);
    // The reported gain is 0 dB at the end of this hop, but its samples still ramp down to it, so
    // the exact copy can be expected only from the next hop on.
    EXPECT_EQ(r.run(false, input).gain_db, 0.0f);
    EXPECT_NE(r.out[5], input[5]);  // still ramping down from +3 dB
    for (int i = 0; i < 3; ++i) {
        r.run(false, input);
        for (std::size_t s = 0; s < kHop; ++s) {
            if (s == 10) {
                ASSERT_TRUE(std::isnan(r.out[s]));
            } else {
                ASSERT_EQ(r.out[s], input[s]);
            }
        }
    }
    // It kept tracking while off, so switching on resumes at 3 dB per hop.
    EXPECT_NEAR(r.agc.desired_gain_db(), desired, 0.05f);
    EXPECT_NEAR(r.run(true, soft).gain_db, 3.0f, 1e-5f);
    EXPECT_NEAR(r.run(true, soft).gain_db, 6.0f, 0.1f);
}

TEST(InputAgc, NonFiniteSamplesAreMeasuredAndGainedAsZero) {
    Runner r;
    std::vector<float> hop(kHop, 0.1f);
    hop[3] = std::numeric_limits<float>::infinity();
    hop[4] = std::numeric_limits<float>::quiet_NaN();
    r.run(true, hop);
    // The remaining samples peak at 0.1, far below the guard's limit.
    EXPECT_EQ(r.agc.peak_guard(), 1.0f);  // the infinity did not count as a peak
    EXPECT_EQ(r.out[3], 0.0f);
    EXPECT_EQ(r.out[4], 0.0f);
}

TEST(InputAgc, WithASuppressorOnlyConfirmedBurstsCountAsSpeech) {
    Runner r;
    const std::vector<float> silence(kHop, 0.0f);
    const std::vector<float> loud = level_hop(-20.0f);

    // Each hop as the pipeline runs it: the AGC first, then the suppressor's verdict.
    auto hop = [&](bool confirmed, const std::vector<float>& in) {
        const bool speech = r.run(true, in).speech;
        // The verdict arrives after process() has judged the hop, so a confirmation can first
        // affect the following one.
        r.agc.mark_suppressor_ran();
        r.agc.update_suppressor_hold(confirmed);
        return speech;
    };
    for (int i = 0; i < 50; ++i) hop(false, silence);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(hop(false, loud)) << "unconfirmed hop " << i;
    hop(true, loud);
    // At this hop size the hold of 6 hops and the hang of 16 add up to 22. The bound of 1000 ends
    // the loop if speech never stops.
    int active = 0;
    while (hop(false, loud) && active < 1000) ++active;
    // The hold keeps restarting the hang while it lasts; the hang then carries the burst.
    EXPECT_EQ(active, static_cast<int>(r.agc.suppressor_hold_hops() + r.agc.hang_hops()));
}

TEST(InputAgc, AllocatesNothingPerHop) {
    Runner r;
    std::vector<float> loud = level_hop(-10.0f);
    loud[7] = 1.2f;
    const std::vector<float> silence(kHop, 0.0f);
    // Counting starts after the vectors are built. The two periods below then mix on and off with
    // loud and silent hops, and the 1.2 peak brings in the peak guard.
    vlmx::testing::AllocationScope scope;
    for (int i = 0; i < 5000; ++i) r.run(i % 200 < 150, (i % 100) < 60 ? loud : silence);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
