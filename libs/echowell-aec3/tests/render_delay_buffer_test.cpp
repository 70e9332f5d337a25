/*
 * Exercises the render delay buffer through its public calls: inserting render blocks, preparing
 * capture, aligning to a delay and reading positions, spectra and sums back. Each test builds its
 * own 16 kHz, single-channel buffer from the default configuration, so no state passes between
 * tests. Random input comes from fixed seeds, which keeps the failing block the same from run to
 * run. The buffer event and delay counts are in blocks.
 */
#include "echowell_aec3/render_delay_buffer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::config::EchoCanceller3Config;
using echowell_aec3::render_delay_buffer::BufferingEvent;
using echowell_aec3::render_delay_buffer::RenderDelayBuffer;

// Takes the generator by reference so that successive calls continue one sequence and give
// different blocks.
Block noise_block(std::mt19937& rng) {
    std::normal_distribution<float> d(0.0f, 1000.0f);
    Block b(1, 1);
    for (float& v : b.all()) v = d(rng);
    return b;
}

// Forward steps around a ring. Adding size before subtracting keeps the unsigned value from
// wrapping below zero: from 165 to 3 in a ring of 167 is (3 + 167 - 165) % 167 = 5.
std::size_t distance(std::size_t from, std::size_t to, std::size_t size) { return (to + size - from) % size; }

TEST(RenderDelayBuffer, ResetAlignsToTheDefaultDelay) {
    RenderDelayBuffer buffer(EchoCanceller3Config{}, 16000, 1);
    const auto view = buffer.render_buffer();
    const auto& blocks = view.block_buffer().pos;
    const auto& spectra = view.spectrum_buffer().pos;
    EXPECT_EQ(blocks.size, 167u);
    EXPECT_EQ(buffer.max_delay(), 153u);
    // The arguments are swapped against the block ring below: spectra are written towards lower
    // indices, so the older read position lies ahead of write, while blocks are written towards
    // higher ones.
    EXPECT_EQ(distance(spectra.write, spectra.read, spectra.size), 5u);
    EXPECT_EQ(distance(blocks.read, blocks.write, blocks.size), 5u);
    EXPECT_FALSE(buffer.delay().has_value());
}

TEST(RenderDelayBuffer, BalancedRenderAndCaptureNeverUnderrunsOrOverruns) {
    RenderDelayBuffer buffer(EchoCanceller3Config{}, 16000, 1);
    std::mt19937 rng(1);
    for (int frame = 0; frame < 2000; ++frame) {
        // Ten-millisecond frames bring two or three blocks of each side.
        const int blocks = frame % 2 == 0 ? 2 : 3;
        // Two frames insert five blocks, so the 2000 frames pass 5000 blocks and wrap the
        // 167-block ring many times.
        for (int i = 0; i < blocks; ++i) ASSERT_EQ(buffer.insert(noise_block(rng)), BufferingEvent::None);
        for (int i = 0; i < blocks; ++i) ASSERT_EQ(buffer.prepare_capture_processing(), BufferingEvent::None);
    }
}

TEST(RenderDelayBuffer, CaptureWithoutRenderUnderrunsAndShortensTheDelay) {
    RenderDelayBuffer buffer(EchoCanceller3Config{}, 16000, 1);
    std::mt19937 rng(2);
    for (int i = 0; i < 3; ++i) buffer.insert(noise_block(rng));
    EXPECT_TRUE(buffer.align_from_delay(4));
    int underruns = 0;
    const auto& blocks = buffer.render_buffer().block_buffer().pos;
    for (int i = 0; i < 6; ++i) {
        // Copied before the call because blocks refers to the live position, which the call moves.
        const std::size_t read_before = blocks.read;
        if (buffer.prepare_capture_processing() == BufferingEvent::RenderUnderrun) {
            ++underruns;
            EXPECT_NE(blocks.read, read_before) << "block read still advances at an underrun";
        }
    }
    // Without at least one underrun the check inside the loop would never have run.
    EXPECT_GT(underruns, 0);
    // Each underrun costs one block of delay, counted from the 4 set above.
    EXPECT_EQ(buffer.delay(), std::optional<std::size_t>(4 - underruns));
}

TEST(RenderDelayBuffer, AlignmentIsIdempotentAndCappedAtTheMaximumDelay) {
    RenderDelayBuffer buffer(EchoCanceller3Config{}, 16000, 1);
    EXPECT_TRUE(buffer.align_from_delay(10));
    // A copy, not a reference, so it still holds the old read position after the next call.
    const auto pos = buffer.render_buffer().spectrum_buffer().pos;
    EXPECT_FALSE(buffer.align_from_delay(10));
    EXPECT_EQ(buffer.render_buffer().spectrum_buffer().pos.read, pos.read);
    EXPECT_TRUE(buffer.align_from_delay(400));
    const auto& s = buffer.render_buffer().spectrum_buffer().pos;
    EXPECT_EQ(distance(s.write, s.read, s.size), 153u);
}

TEST(RenderDelayBuffer, RenderRunningFarAheadOverrunsAndResets) {
    RenderDelayBuffer buffer(EchoCanceller3Config{}, 16000, 1);
    std::mt19937 rng(3);
    int first_overrun = -1;
    for (int i = 0; i < 200 && first_overrun < 0; ++i) {
        if (buffer.insert(noise_block(rng)) == BufferingEvent::RenderOverrun) first_overrun = i;
    }
    // Still -1 if no overrun came within 200 inserts, so this bound also catches that case. The
    // index counts from zero: 150 is the 151st insert.
    EXPECT_GE(first_overrun, 150);
    EXPECT_LE(first_overrun, 153);
}

TEST(RenderDelayBuffer, StoresSpectraOfTheLastTwoBlocksAndSumsThem) {
    RenderDelayBuffer buffer(EchoCanceller3Config{}, 16000, 1);
    Block impulse(1, 1);
    impulse.view(0, 0)[0] = 1.0f;
    buffer.insert(impulse);
    const auto view = buffer.render_buffer();
    const auto& ring = view.spectrum_buffer();
    // An impulse at the start of the second half has a flat power spectrum.
    for (float p : ring.buffer[ring.pos.write][0]) EXPECT_NEAR(p, 1.0f, 1e-5f);

    std::mt19937 rng(4);
    for (int i = 0; i < 20; ++i) buffer.insert(noise_block(rng));
    // Realigns the read position after inserts that had no matching capture calls.
    buffer.reset();
    echowell_aec3::PowerSpectrum shorter, longer;
    view.spectral_sums(3, 3, shorter, longer);
    EXPECT_EQ(shorter, longer);
    // The shorter sum must equal spectra 0 and 1 added by hand; the longer adds four more noise
    // spectra, so it is strictly larger in every bin.
    view.spectral_sums(2, 6, shorter, longer);
    echowell_aec3::PowerSpectrum two{};
    for (long j = 0; j < 2; ++j) {
        for (std::size_t k = 0; k < two.size(); ++k) two[k] += view.spectrum(j)[0][k];
    }
    for (std::size_t k = 0; k < two.size(); ++k) {
        EXPECT_FLOAT_EQ(shorter[k], two[k]);
        EXPECT_GT(longer[k], shorter[k]);
    }
}

}  // namespace
