/*
 * Checks the echo stage's timing sample by sample, then its cancelling through the whole pipeline.
 * The stage tests reduce the canceller to a plain delay and feed a counting ramp, so an output
 * value tells which input sample it came from, and delays, fades and warm-up can be read off by
 * index. The pipeline tests apply live settings and read them back, then use delayed copies of a
 * far-end signal as the microphone and measure how much energy is left.
 */
#include "audio_core/pipeline/echo_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using namespace audio_core::pipeline;

constexpr std::size_t kLatency = 382;  // the canceller's own delay at 48 kHz

// A stage whose canceller passes its (delayed) input untouched, so the
// stage's own delay line and fades can be read off the output.
EchoStage transparent_stage(bool enabled, std::size_t hop = 480) {
    auto stage = EchoStage::create(EchoConfig{1.0f, enabled}, hop);
    EXPECT_TRUE(stage.has_value());
    stage->canceller().set_active(false);
    return std::move(*stage);
}

// Runs `hops` hops of a counting ramp (sample i = i / 2^20) and returns the output.
std::vector<float> run(EchoStage& stage, std::size_t hops, std::size_t hop = 480) {
    std::vector<float> in(hop), ref(hop, 0.0f), out;
    for (std::size_t h = 0; h < hops; ++h) {
        // Division by a power of two keeps these small indices exact in a float, so the tests can
        // compare with ASSERT_EQ. The ramp starts again from 0 in each call of run().
        for (std::size_t i = 0; i < hop; ++i) in[i] = static_cast<float>(h * hop + i) / 1048576.0f;
        // A true result means that the stage is idle and the caller must use its own input in
        // place of output().
        const bool idle = stage.process(in, ref);
        const auto o = idle ? std::span<const float>(in) : stage.output();
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

// Indices before the start stand for the zeros that a delay line holds at first.
float sample_at(std::ptrdiff_t i) { return i < 0 ? 0.0f : static_cast<float>(i) / 1048576.0f; }

// A block is 480 samples: 720 would be one and a half blocks, and zero is refused as well.
TEST(EchoStage, IsBuiltOnlyForWholeTenMillisecondBlocks) {
    EXPECT_TRUE(EchoStage::create(EchoConfig{}, 480).has_value());
    EXPECT_TRUE(EchoStage::create(EchoConfig{}, 960).has_value());
    EXPECT_FALSE(EchoStage::create(EchoConfig{}, 720).has_value());
    EXPECT_FALSE(EchoStage::create(EchoConfig{}, 0).has_value());
}

TEST(EchoStage, ExtraDelayDelaysTheMicrophoneAfterAHalfHopCrossfade) {
    EchoStage stage = transparent_stage(true);
    // Requests are capped at 3840 samples, which is 80 ms.
    stage.set_extra_delay_samples(5000);
    EXPECT_EQ(stage.extra_delay_samples(), 3840u);
    stage.set_extra_delay_samples(960);
    const auto out = run(stage, 10);
    // Skips the crossfade and the canceller's settling. After that the total delay is 960 + 382 =
    // 1342 samples, so the first outputs checked are still zeros.
    for (std::size_t i = 480 + 2 * kLatency; i < out.size(); ++i) {
        ASSERT_EQ(out[i],
                  sample_at(static_cast<std::ptrdiff_t>(i) - 960 - static_cast<std::ptrdiff_t>(kLatency)))
            << i;
    }
}

// The second call finds the fade still at delay 0 and fades from 0 to 0. Starting from 960 instead
// would let samples of the longer path leak into the output.
TEST(EchoStage, ADelaySetTwiceBeforeAHopFadesFromTheOlderOne) {
    EchoStage stage = transparent_stage(true);
    stage.set_extra_delay_samples(960);
    stage.set_extra_delay_samples(0);  // none of the first fade has passed
    const auto out = run(stage, 4);
    // The canceller's own weight fades to "inactive" over its first frame.
    for (std::size_t i = 480; i < out.size(); ++i) {
        ASSERT_EQ(out[i], sample_at(static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(kLatency)))
            << i;
    }
}

struct WarmUpCase {
    std::size_t delay;
    std::size_t blocks;
};

// The expected warm-up is one block plus the extra delay rounded up to whole blocks: 1000 samples
// need 3 blocks, so 4 in total, and 3840 need 8, so 9.
TEST(EchoStage, SwitchedOnFromOffPassesTheRawInputForItsWarmUpThenFadesIn) {
    for (const WarmUpCase c : {WarmUpCase{0, 1}, WarmUpCase{1000, 4}, WarmUpCase{3840, 9}}) {
        EchoStage stage = transparent_stage(false);
        stage.set_extra_delay_samples(c.delay);
        run(stage, 1);  // idle
        stage.set_cancellation(true);
        EXPECT_EQ(stage.warmup_blocks(), c.blocks) << c.delay;
        const auto out = run(stage, c.blocks + 4);
        for (std::size_t i = 0; i < c.blocks * 480; ++i) {
            ASSERT_EQ(out[i], sample_at(static_cast<std::ptrdiff_t>(i))) << c.delay << " " << i;
        }
        EXPECT_EQ(stage.ramp().current, 1.0f);  // the 1440-sample fade is over after three more blocks
    }
}

TEST(EchoStage, SwitchedOffItFadesOutThenPassesTheInputUntouched) {
    EchoStage stage = transparent_stage(true);
    run(stage, 2);
    stage.set_cancellation(false);
    // Three hops are exactly the 1440 samples of the fade.
    run(stage, 3);
    EXPECT_TRUE(stage.ramp().fully_off());
    std::vector<float> in(480, 0.25f), ref(480, 0.0f);
    EXPECT_TRUE(stage.process(in, ref));
}

TEST(PipelineEchoStage, LiveChangesReachTheStage) {
    PipelineConfig config;
    // The stage exists even with cancellation off, so it can be switched on later without a new
    // pipeline.
    config.echo = EchoConfig{0.3f, false};
    auto pipeline = *Pipeline::create(config, nullptr);
    ASSERT_TRUE(pipeline.has_echo_stage());
    EXPECT_EQ(pipeline.echo_strength(), 0.3f);
    EXPECT_EQ(pipeline.echo_latency_samples(), kLatency);
    // NaN selects the strength 0.5 and does not keep the earlier 0.3, while a value above the
    // range is clamped to 1.
    pipeline.apply(SetEchoStrength{std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(pipeline.echo_strength(), 0.5f);
    pipeline.apply(SetEchoStrength{1.7f});
    EXPECT_EQ(pipeline.echo_strength(), 1.0f);
    pipeline.set_echo_extra_delay_samples(480);
    EXPECT_EQ(pipeline.echo_extra_delay_samples(), 480u);
    pipeline.apply(SetEchoCancellation{true});
    EXPECT_TRUE(pipeline.controls().echo_cancellation);
    EXPECT_EQ(pipeline.echo_stage()->warmup_blocks(), 2u);
}

TEST(PipelineEchoStage, RemovesTheEchoOfTheReferenceWithoutAllocating) {
    PipelineConfig config;
    config.echo = EchoConfig{1.0f, true};
    config.mode = PipelineMode::named(PipelineMode::Kind::Original);
    auto pipeline = *Pipeline::create(config, nullptr);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const std::size_t n = 8 * 48000;
    std::vector<float> far(n), echo(n, 0.0f);
    float lp = 0.0f;
    // A one-pole low-pass colours the noise; the comma operator keeps both assignments inside the
    // loop.
    for (float& v : far) lp += 0.5f * (noise(rng) - lp), v = lp;
    // Two reflections, 40 ms and 50 ms late. Starting at 2400 keeps the longer look back inside
    // the buffer.
    for (std::size_t i = 2400; i < n; ++i) echo[i] = 0.4f * far[i - 1920] + 0.2f * far[i - 2400];
    std::vector<float> out(480);
    double in_energy = 0.0, out_energy = 0.0;
    std::size_t allocations = 0;
    for (std::size_t i = 0; i + 480 <= n; i += 480) {
        // A new scope per hop leaves the test's own work out of the count; allocations in the
        // first second are ignored.
        const vlmx::testing::AllocationScope scope;
        pipeline.process_with_reference(std::span(echo).subspan(i, 480), std::span(far).subspan(i, 480), out);
        if (i >= 48000) allocations += scope.count();
        // The canceller gets six seconds to adapt, and the last two are measured. A drop of 20 dB
        // leaves less than a hundredth of the energy.
        if (i < 6 * 48000) continue;
        for (std::size_t k = 0; k < 480; ++k)
            in_energy += echo[i + k] * echo[i + k], out_energy += out[k] * out[k];
    }
    EXPECT_GT(10.0 * std::log10(in_energy / out_energy), 20.0);
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(pipeline.echo_stats()->delay_found);
}

}  // namespace
