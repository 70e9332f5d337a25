/*
 * Feeds the near end detector and the echo canceller state with made-up spectra and energies, one
 * block per update(), and checks the flags they report. Both remember earlier blocks, so each case
 * builds a new object and its sequence of blocks is the whole scenario. The state also needs a
 * view of a render buffer; nothing is ever inserted there, so for it the far end is silent
 * throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "echowell_aec3/aec_state.hpp"
#include "echowell_aec3/nearend_detector.hpp"
#include "echowell_aec3/render_delay_buffer.hpp"

namespace {

using echowell_aec3::PowerSpectrum;
using echowell_aec3::config::EchoCanceller3Config;

// Blocks: 'q' qualifies (near end dominates), '-' does not, 'e' is strong echo.
struct NearendCase {
    const char* name;
    std::string blocks;
    std::vector<bool> flags;  // the flag after each block (only the listed ones are checked)
};

class NearendDetection : public testing::TestWithParam<NearendCase> {};

TEST_P(NearendDetection, EntersAfterTwelveBlocksAndHolds) {
    echowell_aec3::nearend_detector::NearendDetector detector(EchoCanceller3Config{}, 1);
    std::vector<PowerSpectrum> nearend(1), echo(1), noise(1);
    noise[0].fill(1.0f);
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        // Against a noise of 1 per bin, 'q' puts the near end 30 dB above the noise with no echo,
        // and 'e' puts the echo 20 dB above the near end. '-' leaves both at zero, which neither
        // qualifies nor counts as strong echo.
        nearend[0].fill(c.blocks[i] == 'q' ? 1000.0f : (c.blocks[i] == 'e' ? 10.0f : 0.0f));
        echo[0].fill(c.blocks[i] == 'e' ? 1000.0f : 0.0f);
        detector.update(nearend, echo, noise, /*initial_state=*/true);
        // A flag list may be shorter than its sequence; later blocks still run but are not
        // checked.
        if (i < c.flags.size()) {
            EXPECT_EQ(detector.is_nearend_state(), c.flags[i]) << "block " << i + 1;
        }
    }
}

// Builds the expected flags as runs of off, on and off again: flags(11, 49, 2) is false for blocks
// 1 to 11, true for 12 to 60 and false for 61 and 62.
std::vector<bool> flags(std::size_t off, std::size_t on, std::size_t off_after = 0) {
    std::vector<bool> v(off, false);
    v.insert(v.end(), on, true);
    v.insert(v.end(), off_after, false);
    return v;
}

// The flag comes on with the twelfth 'q' itself. In the hold case block 12 is also the last
// qualifying one, and 48 more blocks keep the flag up to block 60, hence 49 on. After eleven and a
// miss, one more 'q' is not enough, so a miss sets the count back. Strong echo at block 13 cuts
// the hold short.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NearendDetection,
    testing::Values(NearendCase{"twelve_qualifying_blocks_enter", std::string(12, 'q'), flags(11, 1)},
                    NearendCase{"eleven_then_a_miss_stays_out", std::string(11, 'q') + "-" + "q",
                                flags(13, 0)},
                    NearendCase{"holds_forty_eight_blocks_after_the_last_qualifying",
                                std::string(12, 'q') + std::string(50, '-'), flags(11, 49, 2)},
                    NearendCase{"strong_echo_ends_it_at_once", std::string(12, 'q') + "e", flags(11, 1, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// An echo canceller state fed one block with the given energies.
struct StateCase {
    const char* name;
    // The energies are sums of squares over the 64 samples of a block, not means.
    float capture_energy;
    float refined_error_energy;
    float coarse_error_energy;
    bool converged;
};

class FilterConvergence : public testing::TestWithParam<StateCase> {};

TEST_P(FilterConvergence, FollowsTheEnergyThresholds) {
    const EchoCanceller3Config config;
    echowell_aec3::render_delay_buffer::RenderDelayBuffer buffer(config, 16000, 1);
    echowell_aec3::aec_state::AecState state(config, 1);
    // The power responses and the impulse response describe the same filter length, 12 partitions
    // of 64 taps. They stay zero in all cases, so only the three energies differ between them.
    std::vector<std::vector<PowerSpectrum>> h2(1, std::vector<PowerSpectrum>(12, PowerSpectrum{}));
    std::vector<std::vector<float>> ir(1, std::vector<float>(12 * 64, 0.0f));
    std::vector<PowerSpectrum> e2(1, PowerSpectrum{}), y2(1, PowerSpectrum{});
    std::vector<echowell_aec3::subtractor_output::SubtractorOutput> out(1);
    const auto& c = GetParam();
    out[0].capture_energy = c.capture_energy;
    out[0].refined_error_energy = c.refined_error_energy;
    out[0].coarse_error_energy = c.coarse_error_energy;
    // A single update from a new state, without a delay estimate, must already set or withhold the
    // flag.
    state.update(std::nullopt, h2, ir, buffer.render_buffer(), e2, y2, out);
    EXPECT_EQ(state.any_filter_converged(), c.converged);
}

// The energy of a block with an RMS of 50.
constexpr float kLevel = 50.0f * 50.0f * 64.0f;  // 160000
// All comparisons are strict. With a capture of 160001 the refined limit is 80000.5: 78400 passes,
// 80000.5 itself does not. The coarse limit is about 8000, and 6400 passes. In each loud case the
// other error is kept at 160000, well above its own limit, so just one criterion decides. A
// capture of exactly 160000 fails even with zero errors.
INSTANTIATE_TEST_SUITE_P(
    Edges, FilterConvergence,
    testing::Values(StateCase{"refined_below_half_of_loud_capture", kLevel + 1, 0.49f * kLevel, kLevel, true},
                    StateCase{"refined_at_half", kLevel + 1, 0.5f * (kLevel + 1), kLevel, false},
                    StateCase{"capture_at_the_level_is_not_loud", kLevel, 0.0f, 0.0f, false},
                    StateCase{"coarse_below_five_percent", kLevel + 1, kLevel, 0.04f * kLevel, true},
                    StateCase{"coarse_at_five_percent", kLevel + 1, kLevel, 0.05f * (kLevel + 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AecState, WithoutRenderTheLinearEstimateNeverBecomesUsable) {
    const EchoCanceller3Config config;
    echowell_aec3::render_delay_buffer::RenderDelayBuffer buffer(config, 16000, 1);
    echowell_aec3::aec_state::AecState state(config, 1);
    std::vector<std::vector<PowerSpectrum>> h2(1, std::vector<PowerSpectrum>(12, PowerSpectrum{}));
    std::vector<std::vector<float>> ir(1, std::vector<float>(12 * 64, 0.0f));
    std::vector<PowerSpectrum> e2(1, PowerSpectrum{}), y2(1, PowerSpectrum{});
    std::vector<echowell_aec3::subtractor_output::SubtractorOutput> out(1);
    // Far above the 160000 of the cases above, so a quiet capture cannot be what holds the state
    // back.
    out[0].capture_energy = 1e9f;
    for (int block = 0; block < 1000; ++block) {
        // Unlike the single-block cases, a delay is supplied every time, leaving the empty render
        // buffer as the missing condition. 1000 blocks of 64 samples are 4 s at 16 kHz.
        state.update(echowell_aec3::echo_path_delay::EchoPathDelay{}, h2, ir, buffer.render_buffer(), e2, y2,
                     out);
    }
    EXPECT_FALSE(state.usable_linear_estimate());
    // Elapsed blocks alone do not end the initial state.
    EXPECT_TRUE(state.initial_state());
}

}  // namespace
