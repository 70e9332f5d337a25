// The stages between the linear filter and the output, each on its own: the
// adaptive filters' update gains at their gates and around narrow bands,
// the residual echo estimate, the suppression gain's limits and the mixer
// that picks the signal for delay estimation. Each case sits on a boundary,
// so that a comparison or a band range that is one off fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "echowell_aec3/aec_state.hpp"
#include "echowell_aec3/alignment_mixer.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/coarse_filter_update_gain.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/filter_gain_mask.hpp"
#include "echowell_aec3/refined_filter_update_gain.hpp"
#include "echowell_aec3/render_delay_buffer.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"
#include "echowell_aec3/residual_echo_estimator.hpp"
#include "echowell_aec3/subtractor_output.hpp"
#include "echowell_aec3/suppression_gain.hpp"

namespace {

namespace aec3 = echowell_aec3;
using aec3::FftData;
using aec3::kFftLengthBy2Plus1;
using aec3::PowerSpectrum;
using aec3::block::Block;
using aec3::config::EchoCanceller3Config;

PowerSpectrum filled(float v) {
    PowerSpectrum p;
    p.fill(v);
    return p;
}

FftData unit_error() {
    FftData e;
    e.re.fill(1.0f);
    e.im.fill(1.0f);
    return e;
}

bool all_zero(const FftData& g) {
    return std::all_of(g.re.begin(), g.re.end(), [](float v) { return v == 0.0f; }) &&
           std::all_of(g.im.begin(), g.im.end(), [](float v) { return v == 0.0f; });
}

// Narrow-band mask: which step bins a counter of 6 silences (5 silences none).
struct MaskCase {
    std::size_t counter;
    std::size_t first, last;  // the silenced bins
};
class NarrowBandMask : public testing::TestWithParam<MaskCase> {};

TEST_P(NarrowBandMask, SilencesTheBinAndTwoEitherSideOnlyAboveFive) {
    const MaskCase c = GetParam();
    std::array<std::uint64_t, 63> counters{};
    counters[c.counter] = 5;
    PowerSpectrum mu = filled(1.0f);
    aec3::filter_gain_mask::mask_narrow_bands(counters, mu);
    EXPECT_EQ(mu, filled(1.0f)) << "a count of 5 is not narrow yet";

    counters[c.counter] = 6;
    aec3::filter_gain_mask::mask_narrow_bands(counters, mu);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_EQ(mu[k], k >= c.first && k <= c.last ? 0.0f : 1.0f) << "bin " << k;
    }
}
INSTANTIATE_TEST_SUITE_P(Counters, NarrowBandMask,
                         testing::Values(MaskCase{0, 0, 1}, MaskCase{1, 0, 4}, MaskCase{10, 9, 13},
                                         MaskCase{61, 60, 64}, MaskCase{62, 63, 64}),
                         [](const auto& info) { return "counter" + std::to_string(info.param.counter); });

// Both update gains on a fresh analyser (no narrow bands, so no poor
// excitation) over a filter of P partitions.
constexpr std::size_t kPartitions = 12;

struct RefinedRig {
    EchoCanceller3Config config;
    aec3::render_signal_analyzer::RenderSignalAnalyzer analyzer{config};
    aec3::refined_filter_update_gain::RefinedFilterUpdateGain gain{config.filter_refined, 0};
    aec3::subtractor_output::SubtractorOutput output;
    RefinedRig() {
        output.refined_error_spectrum = unit_error();
        output.refined_error_power = filled(1000.0f);
        output.coarse_error_power = filled(1000.0f);
    }
    FftData compute(float x2) {
        FftData g;
        gain.compute(filled(x2), analyzer, output, filled(1.0f), kPartitions, false, false, g);
        return g;
    }
};

struct CoarseRig {
    EchoCanceller3Config config;
    aec3::render_signal_analyzer::RenderSignalAnalyzer analyzer{config};
    aec3::coarse_filter_update_gain::CoarseFilterUpdateGain gain{config.filter_coarse, 0};
    FftData compute(float x2) {
        FftData g;
        gain.compute(filled(x2), analyzer, unit_error(), kPartitions, false, g);
        return g;
    }
};

TEST(UpdateGains, GiveNoStepForTheFirstPCallsThenStep) {
    RefinedRig refined;
    CoarseRig coarse;
    const float loud = 1e9f;
    for (std::size_t call = 1; call <= kPartitions; ++call) {
        EXPECT_TRUE(all_zero(refined.compute(loud))) << "refined call " << call;
        EXPECT_TRUE(all_zero(coarse.compute(loud))) << "coarse call " << call;
    }
    EXPECT_FALSE(all_zero(refined.compute(loud)));
    EXPECT_FALSE(all_zero(coarse.compute(loud)));

    // An echo path change starts the count again.
    refined.gain.reset_for_echo_path_change({});
    coarse.gain.reset_for_echo_path_change();
    for (std::size_t call = 1; call <= kPartitions; ++call) {
        EXPECT_TRUE(all_zero(refined.compute(loud))) << "refined call " << call << " after a reset";
        EXPECT_TRUE(all_zero(coarse.compute(loud))) << "coarse call " << call << " after a reset";
    }
    EXPECT_FALSE(all_zero(refined.compute(loud)));
    EXPECT_FALSE(all_zero(coarse.compute(loud)));
}

TEST(UpdateGains, RenderPowerAtTheGateAdaptsTheRefinedFilterButNotTheCoarse) {
    RefinedRig refined;
    CoarseRig coarse;
    for (std::size_t call = 0; call < kPartitions; ++call) {
        refined.compute(1e9f);
        coarse.compute(1e9f);
    }
    const float refined_gate = refined.gain.settings().power_gate;
    const float coarse_gate = coarse.gain.settings().power_gate;
    EXPECT_FALSE(all_zero(refined.compute(refined_gate)));
    EXPECT_TRUE(all_zero(coarse.compute(coarse_gate)));
    EXPECT_FALSE(all_zero(coarse.compute(std::nextafter(coarse_gate, 1e30f))));
    EXPECT_TRUE(all_zero(refined.compute(std::nextafter(refined_gate, 0.0f))));
}

TEST(UpdateGains, TheRefinedErrorEstimateStaysWithinItsLimitsOnEveryCall) {
    RefinedRig refined;
    const auto& s = refined.gain.settings();
    for (int call = 0; call < 40; ++call) {
        refined.output.refined_error_power = filled(call % 2 == 0 ? 1e12f : 0.0f);  // diverged, then not
        refined.compute(call < 20 ? 1e9f : 0.0f);
        for (float h : refined.gain.error_estimate()) {
            ASSERT_GE(h, s.error_min) << "call " << call;
            ASSERT_LE(h, s.error_max) << "call " << call;
        }
    }
}

// Residual echo estimate on a fresh state: no usable linear estimate, the
// direct path at delay 0, so the estimate is the echo path gain squared
// times the strongest render power at offsets 0 and 1.
// One impulse per block: each spectrum (of the previous block and this one)
// is flat in the even bins.
struct RenderFeed {
    EchoCanceller3Config config;
    aec3::render_delay_buffer::RenderDelayBuffer buffer;
    explicit RenderFeed(const EchoCanceller3Config& c) : config(c), buffer(c, 16000, 1) {}
    void push(float amplitude) {
        Block block(1, 1);
        block.view(0, 0)[0] = amplitude;
        buffer.insert(block);
        buffer.prepare_capture_processing();
    }
};

TEST(ResidualEchoEstimator, WithoutALinearEstimateTheWindowCoversTwoBlocks) {
    EchoCanceller3Config config;
    config.reverb_in_nonlinear_mode = false;
    RenderFeed feed(config);
    aec3::aec_state::AecState state(config, 1);
    aec3::residual_echo_estimator::ResidualEchoEstimator estimator(config, 1);
    ASSERT_FALSE(state.usable_linear_estimate());
    ASSERT_EQ(state.min_direct_path_filter_delay(), 0);
    std::vector<PowerSpectrum> s2(1, PowerSpectrum{}), y2(1, PowerSpectrum{}), r2(1), r2u(1);
    std::vector<bool> echo_at;
    for (int block = 0; block < 30; ++block) {
        feed.push(block == 15 ? 3000.0f : 0.0f);
        estimator.estimate(state, feed.buffer.render_buffer(), s2, y2, false, r2, r2u);
        echo_at.push_back(*std::max_element(r2[0].begin(), r2[0].end()) > 0.0f);
        EXPECT_EQ(r2[0], r2u[0]);
    }
    // The impulse lies in two spectra (its own block's and the next one's),
    // each seen at offsets 0 and 1: three blocks in a row, not two or four.
    EXPECT_EQ(std::count(echo_at.begin(), echo_at.end(), true), 3);
    const auto first = std::find(echo_at.begin(), echo_at.end(), true);
    ASSERT_LE(first + 3, echo_at.end());
    EXPECT_TRUE(*(first + 1) && *(first + 2)) << "the three blocks follow each other";
}

TEST(ResidualEchoEstimator, TheRenderNoiseFloorFallsAtOnceAndRisesOnlyAfterItsHold) {
    EchoCanceller3Config config;
    RenderFeed feed(config);
    aec3::aec_state::AecState state(config, 1);
    aec3::residual_echo_estimator::ResidualEchoEstimator estimator(config, 1);
    std::vector<PowerSpectrum> s2(1, PowerSpectrum{}), y2(1, PowerSpectrum{}), r2(1), r2u(1);
    const auto step = [&](float amplitude) {
        feed.push(amplitude);
        estimator.estimate(state, feed.buffer.render_buffer(), s2, y2, false, r2, r2u);
        return estimator.render_noise_floor();
    };
    // Quiet render: the floor drops to the render's own power at once, and
    // is set there once for all.
    std::vector<PowerSpectrum> floors, aligned;
    const auto record = [&](float amplitude) {
        floors.push_back(step(amplitude));
        aligned.push_back(feed.buffer.render_buffer().spectrum(0)[0]);
    };
    // The first estimate already sees the quiet render aligned.
    for (int i = 0; i < 10; ++i) feed.push(1.0f);
    for (int i = 0; i < 5; ++i) record(1.0f);
    // Loud render: the floor holds until the hold has run out, then rises
    // by 10 % per block from no less than the minimum floor.
    const std::size_t hold = config.noise_floor_hold_blocks;
    for (std::size_t i = 0; i < hold + 8; ++i) record(1000.0f);

    constexpr std::size_t kBin = 10;  // an even bin
    std::size_t set = 0;
    while (set < floors.size() && !(aligned[set][kBin] > 0.0f && floors[set][kBin] == aligned[set][kBin]))
        ++set;
    ASSERT_EQ(set, 0u) << "the quiet render did not set the floor at once";
    ASSERT_LT(aligned[set][kBin], 1638400.0f);
    std::size_t rose = set + 1;
    while (rose < floors.size() && floors[rose][kBin] == floors[set][kBin]) ++rose;
    ASSERT_LT(rose + 1, floors.size()) << "the floor never rose";
    EXPECT_EQ(rose - set, hold + 1);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; k += 2) {
        EXPECT_FLOAT_EQ(floors[set][k], aligned[set][k]) << k;
        EXPECT_FLOAT_EQ(floors[rose][k], std::max(1.1f * floors[set][k], 1638400.0f)) << k;
        EXPECT_FLOAT_EQ(floors[rose + 1][k], 1.1f * floors[rose][k]) << k;
    }
}

// Suppression gain on a fresh state and analyser: a residual echo spectrum
// in, the 65 amplitude gains out.
struct GainRig {
    EchoCanceller3Config config;
    aec3::aec_state::AecState state{config, 1};
    aec3::render_signal_analyzer::RenderSignalAnalyzer analyzer{config};
    aec3::suppression_gain::SuppressionGain gain{config, 1};
    Block render{1, 1};
    PowerSpectrum run(const PowerSpectrum& residual, float nearend_power = 0.0f) {
        const std::vector<PowerSpectrum> nearend(1, filled(nearend_power)), echo(1, residual), r(1, residual),
            noise(1, PowerSpectrum{});
        float high = 0.0f;
        PowerSpectrum out;
        gain.get_gain(config, false, nearend, echo, r, r, noise, analyzer, state, render, false, high, out);
        return out;
    }
};

TEST(SuppressionGain, SilenceKeepsEveryBinOpen) {
    GainRig rig;
    for (int block = 0; block < 3; ++block) EXPECT_EQ(rig.run(PowerSpectrum{}), filled(1.0f)) << block;
}

TEST(SuppressionGain, AClosedBinOpensNoFasterThanTheIncreaseLimit) {
    GainRig rig;
    const PowerSpectrum closed = rig.run(filled(1e12f));
    // The same echo under a far louder near end: masked, the bins would
    // open fully.
    const PowerSpectrum next = rig.run(filled(1e12f), 1e24f);
    const float increase = rig.config.tuning_normal.max_increase;
    const float floor = rig.config.first_increase_floor;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        ASSERT_LT(closed[k], 0.01f) << k;
        ASSERT_LT(next[k], 1.0f) << k;
        // Limits hold on power gains; the output is their square root.
        const float limit = std::min(std::max(closed[k] * closed[k] * increase, floor), 1.0f);
        EXPECT_NEAR(next[k] * next[k], limit, 1e-3f * limit) << k;
    }
}

TEST(SuppressionGain, TheLowestBinsFollowBinTwoAndTheHighOnesTheLimitBand) {
    const EchoCanceller3Config config;
    const auto first = static_cast<std::size_t>(config.hf_limit_first_band);
    const auto past = first + static_cast<std::size_t>(config.hf_limit_band_count);
    struct Case {
        std::size_t loud;
        std::size_t from, to;  // the bins that take its gain
    };
    // Echo in bin 2 closes bins 0 to 2; in the limit band, everything above
    // it too; just past the band, only its own bin.
    for (const Case c : {Case{2, 0, 2}, Case{first, first, 64}, Case{past, past, past}}) {
        GainRig rig;
        PowerSpectrum residual{};
        residual[c.loud] = 1e12f;
        const PowerSpectrum g = rig.run(residual);
        ASSERT_LT(g[c.loud], 0.01f);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            EXPECT_EQ(g[k], k >= c.from && k <= c.to ? g[c.loud] : 1.0f)
                << "echo in bin " << c.loud << ", bin " << k;
        }
    }
}

// The mixer that picks the delay estimator's signal. Channel ch holds
// `samples[ch]` samples of value `values[ch]`, the rest of its block 0.
Block three_channels(std::array<float, 3> values, std::array<std::size_t, 3> samples = {64, 64, 64}) {
    Block x(1, 3);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        auto v = x.view(0, ch);
        std::fill_n(v.begin(), samples[ch], values[ch]);
    }
    return x;
}

float mixed(aec3::alignment_mixer::AlignmentMixer& mixer, const Block& x) {
    std::array<float, aec3::kBlockSize> y{};
    mixer.produce_output(x, y);
    return y[0];
}

TEST(AlignmentMixer, DownmixAveragesAndOneChannelPassesThrough) {
    aec3::alignment_mixer::AlignmentMixer down(3, {10000.0f, true, true, false});
    EXPECT_FLOAT_EQ(mixed(down, three_channels({3.0f, 6.0f, 9.0f})), 6.0f);
    aec3::alignment_mixer::AlignmentMixer single(1, {10000.0f, true, true, false});
    Block one(1, 1, 2.5f);
    EXPECT_EQ(mixed(single, one), 2.5f);
}

TEST(AlignmentMixer, SwitchesOnlyToAChannelWithMoreThanTwiceTheEnergy) {
    // Below the activity threshold; channel 0 has energy 64.
    aec3::alignment_mixer::AlignmentMixer twice(3, {1e9f, false, true, false});
    EXPECT_EQ(mixed(twice, three_channels({1.0f, 2.0f, 0.0f}, {64, 32, 0})), 1.0f) << "128 is only twice 64";
    aec3::alignment_mixer::AlignmentMixer more(3, {1e9f, false, true, false});
    EXPECT_EQ(mixed(more, three_channels({1.0f, 0.0f, 2.0f}, {64, 0, 33})), 2.0f) << "132 is more than twice";
}

TEST(AlignmentMixer, AGoodFirstPairWinsAfterMoreThan125StrongBlocks) {
    // Channel 2 is the loudest overall; channel 0 is strong (above 640000)
    // in every block.
    aec3::alignment_mixer::AlignmentMixer mixer(3, {10000.0f, false, true, true});
    const Block x = three_channels({200.0f, 1.0f, 400.0f});
    for (int block = 1; block <= 126; ++block) {
        ASSERT_EQ(mixed(mixer, x), 400.0f) << "block " << block;
    }
    EXPECT_EQ(mixed(mixer, x), 200.0f) << "126 strong blocks before it make the first pair good";
}

}  // namespace
