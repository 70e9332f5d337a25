/*
 * Checks the moving average against hand-computed values and the render signal analyzer against a
 * pure tone. For the analyzer, blocks are first inserted into a render delay buffer, the buffer is
 * reset, and update() then reads its view at a given delay. Nothing is inserted between the
 * updates of a loop, so they all see the same signal and only the analyzer's own counters move.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "echowell_aec3/moving_average.hpp"
#include "echowell_aec3/render_delay_buffer.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::config::EchoCanceller3Config;

struct AverageCase {
    const char* name;
    std::size_t blocks;
    // Expected output after each block, where block i carries the constant i + 1 in all bins.
    std::vector<float> want;
};

class MovingAverageCase : public testing::TestWithParam<AverageCase> {};

TEST_P(MovingAverageCase, AveragesTheLastBlocks) {
    echowell_aec3::moving_average::MovingAverage average(65, GetParam().blocks);
    std::vector<float> in(65), out(65);
    for (std::size_t i = 0; i < GetParam().want.size(); ++i) {
        std::fill(in.begin(), in.end(), static_cast<float>(i + 1));
        average.average(in, out);
        for (float v : out) ASSERT_FLOAT_EQ(v, GetParam().want[i]) << i;
    }
}

// Until the window is full the divisor is the number of blocks seen: (1 + 2) / 2 = 1.5. The fifth
// block pushes out the first: (2 + 3 + 4 + 5) / 4 = 3.5. A window of one returns its input.
INSTANTIATE_TEST_SUITE_P(Lengths, MovingAverageCase,
                         testing::Values(AverageCase{"over_four_blocks", 4, {1.0f, 1.5f, 2.0f, 2.5f, 3.5f}},
                                         AverageCase{"over_one_block", 1, {1.0f, 2.0f, 3.0f, 4.0f}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A render tone at the centre of bin `bin` (16 kHz, 128-point spectrum).
Block tone_block(int bin, std::size_t block_index, float amplitude = 10000.0f) {
    Block b(1, 1);
    for (std::size_t i = 0; i < 64; ++i) {
        // The sample index runs on across blocks, so the tone has no phase jump at block borders
        // that would spread its energy into other bins. Bin 20 is 20 * 16000 / 128 = 2500 Hz.
        const double n = static_cast<double>(block_index * 64 + i);
        b.view(0, 0)[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * bin * n / 128.0));
    }
    return b;
}

TEST(RenderSignalAnalyzer, StrongToneSetsTheNarrowPeakBandUntilItAgesOut) {
    const EchoCanceller3Config config;
    echowell_aec3::render_delay_buffer::RenderDelayBuffer buffer(config, 16000, 1);
    echowell_aec3::render_signal_analyzer::RenderSignalAnalyzer analyzer(config);
    for (std::size_t b = 0; b < 10; ++b) buffer.insert(tone_block(20, b));
    buffer.reset();
    analyzer.update(buffer.render_buffer(), 0);
    ASSERT_TRUE(analyzer.narrow_peak_band().has_value());
    EXPECT_EQ(*analyzer.narrow_peak_band(), 20u);

    Block silence(1, 1);
    // As many silent blocks as there were tone blocks, so that after the reset the analyzer no
    // longer finds a peak.
    for (int i = 0; i < 10; ++i) buffer.insert(silence);
    buffer.reset();
    // The band found earlier outlives its tone by 13 updates and is dropped on the 14th.
    for (int block = 1; block <= 14; ++block) {
        analyzer.update(buffer.render_buffer(), 0);
        EXPECT_EQ(analyzer.narrow_peak_band().has_value(), block <= 13) << block;
    }
}

TEST(RenderSignalAnalyzer, ElevenNarrowBlocksMeanPoorExcitationAndOneBroadBlockClearsIt) {
    const EchoCanceller3Config config;
    echowell_aec3::render_delay_buffer::RenderDelayBuffer buffer(config, 16000, 1);
    echowell_aec3::render_signal_analyzer::RenderSignalAnalyzer analyzer(config);
    for (std::size_t b = 0; b < 30; ++b) buffer.insert(tone_block(20, b));
    buffer.reset();
    // Ten narrow updates in a row are still tolerated; the eleventh reports poor excitation.
    for (int block = 1; block <= 11; ++block) {
        analyzer.update(buffer.render_buffer(), 0);
        EXPECT_EQ(analyzer.poor_signal_excitation(), block == 11) << block;
    }
    // The buffer still holds the tone. What clears the condition at once is an update without a
    // delay.
    analyzer.update(buffer.render_buffer(), std::nullopt);
    EXPECT_FALSE(analyzer.poor_signal_excitation());
}

}  // namespace
