/*
 * Exercises RnnoiseSuppressor: the figures it reports, how the attenuation limit becomes a share
 * of dry signal, the refusal of wrong lengths, the mix itself, non-finite input and heap use. The
 * signal tests make a repeatable input with speechlike(), feed it hop by hop and compare the
 * result with the bare denoiser, the delayed input or a second suppressor. A suppressor carries
 * its denoiser memory and the previous hop from call to call, so comparisons start from new
 * instances and keep the hops in order. One test runs it inside the whole audio pipeline.
 */
#include "noise_suppression/rnnoise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "quietgrain/denoise.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using noise_suppression::rnnoise::RnnoiseSuppressor;

// 10 ms at 48 kHz; process() refuses any other length.
constexpr std::size_t HOP = 480;

// A 180 Hz tone that swells between 0 and 0.3 three times a second, with Gaussian noise on top.
// The fixed seed gives the same samples on every run.
std::vector<float> speechlike(std::size_t hops, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(hops * HOP);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        const float envelope = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 3.0f * t);
        v[i] = 0.3f * envelope * std::sin(2.0f * 3.14159265f * 180.0f * t) + noise(rng);
    }
    return v;
}

// The input length must be a multiple of HOP, or the last span would reach past its end. Failures
// are recorded with EXPECT because ASSERT can't be used in a function that returns a value.
std::vector<float> run(RnnoiseSuppressor& s, const std::vector<float>& input) {
    std::vector<float> out(input.size());
    for (std::size_t f = 0; f < input.size(); f += HOP) {
        const auto r =
            s.process(std::span<const float>(input.data() + f, HOP), std::span<float>(out.data() + f, HOP));
        EXPECT_TRUE(r.has_value());
    }
    return out;
}

TEST(RnnoiseSuppressor, ReportsItsNameAndFigures) {
    const RnnoiseSuppressor s(-30.0f);
    EXPECT_EQ(s.name(), "RNNoise");
    EXPECT_EQ(s.sample_rate(), 48000u);
    EXPECT_EQ(s.hop_size(), 480u);
    EXPECT_EQ(s.delay_samples(), 480u);
    EXPECT_EQ(s.warmup_frames(), 4u);
}

// `floor` is the linear share of the dry signal that the limit should leave in the output.
struct FloorCase {
    const char* name;
    float limit_db;
    float floor;
};

class FloorGain : public testing::TestWithParam<FloorCase> {};

TEST_P(FloorGain, FollowsTheAttenuationLimit) {
    const auto& c = GetParam();
    RnnoiseSuppressor built(c.limit_db);
    EXPECT_NEAR(built.floor_gain(), c.floor, 1e-6f);
    // Starts at 0 dB, a floor of 1, so that the setter has to replace the value in every case but
    // "zero".
    RnnoiseSuppressor changed(0.0f);
    changed.set_attenuation_limit_db(c.limit_db);
    EXPECT_EQ(changed.floor_gain(), built.floor_gain());
}

// The floor is 10^(-|dB| / 20): 30 dB of either sign gives 10^(-1.5) = 0.0316. From 100 dB on it
// is exactly 0; the formula would still give 1e-5 there, ten times the tolerance, so the cut-off
// is really tested. NaN and the infinities also give 0.
INSTANTIATE_TEST_SUITE_P(
    Limits, FloorGain,
    testing::Values(FloorCase{"minus30", -30.0f, 0.031622777f}, FloorCase{"plus30", 30.0f, 0.031622777f},
                    FloorCase{"zero", 0.0f, 1.0f}, FloorCase{"minus6", -6.0f, 0.50118723f},
                    FloorCase{"just_below_100", 99.0f, 1.1220185e-5f}, FloorCase{"plus100", 100.0f, 0.0f},
                    FloorCase{"minus100", -100.0f, 0.0f}, FloorCase{"minus250", -250.0f, 0.0f},
                    FloorCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0.0f},
                    FloorCase{"infinity", std::numeric_limits<float>::infinity(), 0.0f},
                    FloorCase{"minus_infinity", -std::numeric_limits<float>::infinity(), 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct LengthCase {
    std::size_t in, out;
};

class WrongLength : public testing::TestWithParam<LengthCase> {};

TEST_P(WrongLength, IsRefusedWithBothLengths) {
    const auto [in_len, out_len] = GetParam();
    RnnoiseSuppressor s(-30.0f);
    std::vector<float> in(in_len, 0.1f);
    // The marker value shows that a refused call returns before it writes to the output.
    std::vector<float> out(out_len, 7.0f);
    const auto r = s.process(in, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_text(), "RNNoise needs frames of 480 samples, got " + std::to_string(in_len) +
                                         " in / " + std::to_string(out_len) + " out");
    for (const float y : out) EXPECT_EQ(y, 7.0f);
}

// 960 in and out shows that matching lengths are not enough, and 0 that an empty frame is an
// error, not a no-op.
INSTANTIATE_TEST_SUITE_P(Lengths, WrongLength,
                         testing::Values(LengthCase{479, 480}, LengthCase{480, 479}, LengthCase{0, 0},
                                         LengthCase{960, 960}),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // as in "in479_out480".
                             return "in" + std::to_string(info.param.in) + "_out" +
                                    std::to_string(info.param.out);
                         });

TEST(RnnoiseSuppressor, NoFloorGivesTheDenoiserOutputInInputScale) {
    const auto input = speechlike(60, 1);
    // 100 dB makes the floor 0, which takes the branch without any dry signal.
    RnnoiseSuppressor s(100.0f);
    const auto out = run(s, input);
    quietgrain::denoise::DenoiseState reference;
    std::vector<float> scaled(HOP), denoised(HOP);
    for (std::size_t f = 0; f < input.size(); f += HOP) {
        for (std::size_t i = 0; i < HOP; ++i) scaled[i] = input[f + i] * 32768.0f;
        reference.process_frame(denoised, scaled);
        // Equality can be exact because both sides run the same denoiser over the same hops, and
        // scaling by 32768, a power of two, does not round.
        for (std::size_t i = 0; i < HOP; ++i) ASSERT_EQ(out[f + i], denoised[i] / 32768.0f) << f + i;
    }
}

TEST(RnnoiseSuppressor, FullFloorPassesTheInputOneHopLate) {
    const auto input = speechlike(20, 2);
    // 0 dB gives a floor of 1, so the denoised part is weighted 1 - 1 = 0 and only the previous
    // hop remains. For the first hop that is silence.
    RnnoiseSuppressor s(0.0f);
    const auto out = run(s, input);
    for (std::size_t i = 0; i < HOP; ++i) EXPECT_EQ(out[i], 0.0f);
    for (std::size_t i = HOP; i < out.size(); ++i) ASSERT_EQ(out[i], input[i - HOP]) << i;
}

TEST(RnnoiseSuppressor, PartialFloorBlendsDenoisedAndAlignedDry) {
    const auto input = speechlike(40, 3);
    RnnoiseSuppressor wet(100.0f);
    // -20 dB gives a floor of 10^(-1) = 0.1, hence the weights 0.9 and 0.1 below. The denoiser
    // never sees the floor, so both suppressors denoise alike.
    RnnoiseSuppressor mixed(-20.0f);
    const auto w = run(wet, input);
    const auto m = run(mixed, input);
    // Starts at the second hop because i - HOP would wrap around below zero.
    for (std::size_t i = HOP; i < input.size(); ++i) {
        ASSERT_NEAR(m[i], 0.9f * w[i] + 0.1f * input[i - HOP], 1e-6f) << i;
    }
}

TEST(RnnoiseSuppressor, ProcessesInPlace) {
    const auto input = speechlike(30, 4);
    RnnoiseSuppressor apart(-12.0f);
    RnnoiseSuppressor in_place(-12.0f);
    const auto want = run(apart, input);
    auto buffer = input;
    for (std::size_t f = 0; f < buffer.size(); f += HOP) {
        std::span<float> hop(buffer.data() + f, HOP);
        // The dry hop kept for the next call must come from the scaled copy. Saved from `input`
        // after the output was written, it would be the mixed signal, and the results would part
        // from the next hop on.
        ASSERT_TRUE(in_place.process(hop, hop).has_value());
    }
    EXPECT_EQ(buffer, want);
}

TEST(RnnoiseSuppressor, RecoversFromNonFiniteSamples) {
    const auto input = speechlike(80, 7);
    auto spoiled = input;
    // The bad samples fall in two successive hops, 20 and 21, and must be replaced before they
    // reach either the denoiser or the stored dry hop.
    spoiled[20 * HOP + 3] = std::numeric_limits<float>::quiet_NaN();
    spoiled[20 * HOP + 100] = std::numeric_limits<float>::infinity();
    spoiled[21 * HOP + 7] = -std::numeric_limits<float>::infinity();
    RnnoiseSuppressor s(-30.0f);
    const auto out = run(s, spoiled);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
    double energy = 0;
    // Finite output alone could be lasting silence, so the signal must still be there from hop 60
    // on, long after the bad samples.
    for (std::size_t i = 60 * HOP; i < out.size(); ++i) energy += static_cast<double>(out[i]) * out[i];
    EXPECT_GT(energy, 0.0);
}

TEST(RnnoiseSuppressor, ProcessAllocatesNothing) {
    const auto input = speechlike(200, 5);
    RnnoiseSuppressor s(-30.0f);
    std::vector<float> out(HOP);
    // No hops are run beforehand, so the very first call must not allocate either.
    vlmx::testing::AllocationScope scope;
    for (std::size_t f = 0; f < input.size(); f += HOP) {
        (void)s.process(std::span<const float>(input.data() + f, HOP), out);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(RnnoiseSuppressor, ChainHopsWithRnnoiseAllocateNothing) {
    audio_core::pipeline::PipelineConfig config;
    config.echo = audio_core::pipeline::EchoConfig{};
    config.voice = config.voice.validated();
    config.auto_mic_level = true;
    config.mode =
        audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::CleanVoice);
    auto pipeline =
        audio_core::pipeline::Pipeline::create(config, std::make_unique<RnnoiseSuppressor>(-30.0f));
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().full_text();
    const auto input = speechlike(300, 8);
    // A silent echo reference, needed because the config turns the echo stage on.
    const std::vector<float> reference(HOP, 0.0f);
    std::vector<float> out(HOP);
    auto hop = [&](std::size_t f) {
        return pipeline->process_with_reference(std::span<const float>(input.data() + f, HOP), reference,
                                                out);
    };
    // The first 20 hops stay outside the count, which leaves room for what the pipeline sets up
    // once.
    for (std::size_t f = 0; f < 20 * HOP; f += HOP) hop(f);
    vlmx::testing::AllocationScope scope;
    for (std::size_t f = 20 * HOP; f < input.size(); f += HOP) {
        const auto report = hop(f);
        // Without this check a suppressor that had dropped out of the chain could make the zero
        // count meaningless.
        ASSERT_EQ(report.suppressor_state, audio_core::pipeline::SuppressorState::Running);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(RnnoiseSuppressor, TwoAdaptersGiveBitIdenticalOutput) {
    const auto input = speechlike(150, 6);
    RnnoiseSuppressor a(-30.0f);
    RnnoiseSuppressor b(-30.0f);
    // Whichever run is evaluated first, it must leave no trace in the other instance.
    EXPECT_EQ(run(a, input), run(b, input));
}

}  // namespace
