// The engine's shared record, the control side's mirror of sent changes,
// the latency parts and the error texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio_engine/error.hpp"
#include "audio_engine/layers.hpp"
#include "audio_engine/shared.hpp"
#include "audio_engine/status.hpp"

namespace {

using audio_core::pipeline::PipelineMode;
using audio_engine::error::EngineError;
using audio_engine::shared::RunState;
using audio_engine::shared::Shared;
using audio_engine::status::ControlState;
using K = PipelineMode::Kind;

// Checks the bookkeeping around the engine without starting it: the record that holds warnings,
// run state, recovery and stream counters, and the control side's copy of the settings it has
// sent. Each test builds its own objects and calls them directly, so no state passes between
// tests. The record keeps history, so the order of calls within a test matters, while the latency,
// volume and error text checks compare results computed from their inputs alone. Tables of cases
// drive the mode and error text tests.
TEST(Shared, WarningsAreDeduplicatedCappedAndRemovedByText) {
    Shared shared;
    shared.add_warning("a");
    shared.add_warning("b");
    shared.add_warning("a");
    EXPECT_EQ(shared.warnings(), (std::vector<std::string>{"a", "b"}));
    // The repeated "a" took no place, so "a", "b" and w0 to w48 make 51 distinct texts against a
    // limit of 50.
    for (int i = 0; i < 49; ++i) shared.add_warning(fmt::format("w{}", i));
    ASSERT_EQ(shared.warnings().size(), 50u);
    EXPECT_EQ(shared.warnings().front(), "b");  // the 51st distinct text pushed out the oldest
    shared.remove_warning("w3");
    // The list is taken once so that both iterators passed to the count below belong to the same
    // vector.
    const auto left = shared.warnings();
    EXPECT_EQ(left.size(), 49u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "w3"), 0);
}

// Run state and failure text follow separate rules. A second failure changes neither, and a failed
// engine refuses to be marked as ended. After a normal end, a late failure still stores its text
// but leaves the state at Ended, so a failure text alone does not prove that the engine failed.
TEST(Shared, TheFirstFailureWinsAndAnEndedEngineStaysEnded) {
    Shared failed;
    EXPECT_EQ(failed.failure(), "unknown failure");
    failed.set_failed("first");
    failed.set_failed("second");
    EXPECT_EQ(failed.failure(), "first");
    EXPECT_EQ(failed.run_state(), RunState::Failed);
    EXPECT_FALSE(failed.mark_ended());

    Shared ended;
    EXPECT_TRUE(ended.mark_ended());
    ended.set_failed("late");
    EXPECT_EQ(ended.run_state(), RunState::Ended);
    EXPECT_EQ(ended.failure(), "late");
}

TEST(Shared, RecoveryUpdatesOnlyAnExistingRecordAndCarriedTotalsAdd) {
    Shared shared;
    // Without a record there is nothing to update, and the call must not create one; otherwise a
    // recovery would be reported that was never set.
    shared.update_recovery(3, true);
    EXPECT_FALSE(shared.recovery().has_value());
    shared.set_recovery(audio_engine::shared::RecoveryInfo{"mic", {}, 0, false});
    shared.update_recovery(3, true);
    EXPECT_EQ(shared.recovery()->attempts, 3u);
    EXPECT_TRUE(shared.recovery()->fallback_used);

    // Two closed streams' counters add up; the carry zeroes them.
    audio_io::stats::StreamStats input, output;
    // Each round carries 10 zero-filled samples and 72 trimmed ones. Two rounds give 20 samples
    // and 2 x 1.5 = 3.0 ms; if the carry left the counters standing, a stream's samples could be
    // counted twice.
    for (int i = 0; i < 2; ++i) {
        output.zero_filled_samples.store(10);
        output.trimmed_samples.store(72);  // 1.5 ms at 48 kHz
        shared.carry_over(input, output, 48000);
    }
    EXPECT_EQ(output.zero_filled_samples.load(), 0u);
    EXPECT_EQ(shared.carried().output_underrun_samples, 20u);
    EXPECT_DOUBLE_EQ(shared.carried().output_trimmed_ms, 3.0);
    // The totals join the live counters to the carried ones: 5 now plus 20 from before gives 25.
    output.zero_filled_samples.store(5);
    EXPECT_EQ(shared.stream_totals(input, output, 48000).output_underrun_samples, 25u);
}

// One sent mode, the three switches it must set, and the mode then read back from those switches,
// which can differ from the one sent.
struct ModeCase {
    PipelineMode sent;
    bool ns, ve, bg_muted;
    PipelineMode derived;
};

class ControlMode : public testing::TestWithParam<ModeCase> {};

TEST_P(ControlMode, SetModeSetsTheSwitchesAndTheModeIsDerivedFromThem) {
    const ModeCase& c = GetParam();
    ControlState state;
    state.mirror(audio_core::pipeline::SetMode{c.sent});
    EXPECT_EQ(state.noise_suppression, c.ns);
    EXPECT_EQ(state.voice_enhancement, c.ve);
    EXPECT_EQ(state.background_muted, c.bg_muted);
    EXPECT_EQ(state.mode, c.derived);
}

// The third argument of make_custom turns the background on, so it is the inverse of bg_muted. The
// last row sends a custom mode with noise suppression only; its switches equal those of
// CleanVoice, so the derived mode is the named one. The test names carry the row's index, so a row
// inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Modes, ControlMode,
                         testing::Values(ModeCase{PipelineMode::named(K::Original), false, false, true,
                                                  PipelineMode::named(K::Original)},
                                         ModeCase{PipelineMode::named(K::CleanVoice), true, false, true,
                                                  PipelineMode::named(K::CleanVoice)},
                                         ModeCase{PipelineMode::named(K::NoiseAddition), false, false, false,
                                                  PipelineMode::named(K::NoiseAddition)},
                                         ModeCase{PipelineMode::named(K::NoiseReplacement), true, false,
                                                  false, PipelineMode::named(K::NoiseReplacement)},
                                         ModeCase{PipelineMode::named(K::VoiceStudio), true, true, true,
                                                  PipelineMode::named(K::VoiceStudio)},
                                         ModeCase{PipelineMode::make_custom(true, true, true), true, true,
                                                  false, PipelineMode::make_custom(true, true, true)},
                                         ModeCase{PipelineMode::make_custom(false, true, false), false, true,
                                                  true, PipelineMode::make_custom(false, true, false)},
                                         ModeCase{PipelineMode::make_custom(true, false, false), true, false,
                                                  true, PipelineMode::named(K::CleanVoice)}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ControlState, MirrorsValuesAsTheChainKeepsThem) {
    using namespace audio_core::pipeline;
    ControlState state;
    state.put_layer({"b", "", 3, 1.0f, false});
    state.put_layer({"a", "", 1, 1.0f, false});
    // Slot 3 already holds "b", so "c" replaces it and two layers remain. They are kept in slot
    // order, not in the order they were put: slot 1 comes first although it was added second.
    state.put_layer({"c", "", 3, 0.5f, true});
    ASSERT_EQ(state.layers.size(), 2u);
    EXPECT_EQ(state.layers[0].slot, 1u);
    EXPECT_EQ(state.layers[1].name, "c");

    // The sign is dropped, so -30 is mirrored as 30 dB of attenuation.
    state.mirror(SetAttenuation{-30.0f});
    EXPECT_EQ(state.attenuation_db, 30.0f);
    // SetLayerGain names the slot, while the check reads by position: slot 1 is at index 0 here. A
    // gain that is not a number becomes silence.
    state.mirror(SetLayerGain{1, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_EQ(state.layers[0].gain, 0.0f);
    state.mirror(SetLayerGain{1, -2.0f});
    EXPECT_EQ(state.layers[0].gain, 0.0f);
    state.mirror(SetEchoStrength{2.0f});
    EXPECT_EQ(state.echo_strength, 1.0f);
    // A finite strength above the range is held to 1, but an infinite one falls back to 0.5
    // instead of being clamped.
    state.mirror(SetEchoStrength{std::numeric_limits<float>::infinity()});
    EXPECT_EQ(state.echo_strength, 0.5f);
    // With noise suppression and voice enhancement both off, letting the background through turns
    // the derived mode into NoiseAddition.
    state.mirror(SetBackgroundMuted{false});
    EXPECT_EQ(state.mode, PipelineMode::named(PipelineMode::Kind::NoiseAddition));
}

// The inputs are in frames and the parts in milliseconds, with 48 frames to one at this rate. A
// 256-frame callback is 224 short of the 480-frame hop, so framing adds 224 x 224 / 960, about
// 52.3 frames or 1.09 ms. The output wait is half an output callback, 64 frames.
TEST(Latency, FramingCountsOnlyForCallbacksShorterThanTheHop) {
    audio_engine::status::LatencyInputs in;
    in.input_rate = in.output_rate = 48000;
    in.hop = 480;
    in.input_callback = 256;
    in.output_callback = 128;
    in.pipeline_latency = 576;
    in.input_fill_avg = 96;
    in.output_fill_avg = 0;
    in.output_latency = 480;
    auto p = audio_engine::status::latency_parts(in);
    using namespace audio_engine::status;
    EXPECT_NEAR(p[kInputBuffer], 256.0 / 48.0, 1e-9);
    EXPECT_NEAR(p[kFraming], (224.0 * 224.0 / 960.0) / 48.0, 1e-9);
    EXPECT_NEAR(p[kInputBacklog], 2.0, 1e-9);
    EXPECT_NEAR(p[kModelAndLimiter], 12.0, 1e-9);
    EXPECT_NEAR(p[kOutputCushion], 10.0, 1e-9);  // no fill average yet: the output latency
    EXPECT_NEAR(p[kOutputWait], 64.0 / 48.0, 1e-9);
    EXPECT_NEAR(p[kOutputBuffer], 128.0 / 48.0, 1e-9);

    in.input_callback = 480;
    EXPECT_EQ(latency_parts(in)[kFraming], 0.0);
    // The shortfall must stop at zero before it is squared: 480 - 1024 = -544 would otherwise add
    // about 6.4 ms.
    in.input_callback = 1024;
    EXPECT_EQ(latency_parts(in)[kFraming], 0.0);
    // Once a fill average exists it replaces the output latency, and the resampler's delay is
    // added: 240 frames are 5 ms and 64 are 1.33 ms, together 6.33 ms.
    in.output_fill_avg = 240;
    in.output_resampler_delay = 64;
    EXPECT_NEAR(latency_parts(in)[kOutputCushion], 64.0 / 48.0 + 5.0, 1e-9);
}

// Volumes are in decibels. A volume of 100 is held to 24 dB, a gain of about 15.85, and a gain of
// zero gives the finite floor of -200 where the logarithm would be minus infinity.
TEST(Layers, VolumesAndGains) {
    using namespace audio_engine::layers;
    EXPECT_EQ(gain_of_volume(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_FLOAT_EQ(gain_of_volume(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(gain_of_volume(100.0f), std::pow(10.0f, 24.0f / 20.0f));
    EXPECT_FLOAT_EQ(volume_of_gain(0.0f), -200.0f);
    EXPECT_NEAR(volume_of_gain(0.5f), -6.0206f, 1e-3);
}

struct TextCase {
    EngineError error;
    const char* text;
};

class ErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, IsTheUsersText) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

// The texts are compared in full, so any change of wording has to be made here too. Slot 8 is out
// of range for 8 slots because slots count from 0. The start-up and recorder errors put a prefix
// before the text they are given.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorText,
    testing::Values(TextCase{EngineError::NotRunning{}, "the engine is not running"},
                    TextCase{EngineError::QueueFull{}, "the control queue is full"},
                    TextCase{EngineError::AlreadyRecording{}, "a recording is already in progress"},
                    TextCase{EngineError::NotRecording{}, "no recording is in progress"},
                    TextCase{EngineError::UnknownLayer{5}, "no such background layer: 5"},
                    TextCase{EngineError::SlotOutOfRange{8, 8},
                             "layer slot 8 is out of range (the mixer has 8 slots)"},
                    TextCase{EngineError::SlotEmpty{3}, "layer slot 3 is empty"},
                    TextCase{EngineError::SlotsFull{8}, "all 8 layer slots are in use"},
                    TextCase{EngineError::startup("x"), "engine start-up failed: x"},
                    TextCase{EngineError::Recorder{{"disk full"}}, "recorder: disk full"},
                    TextCase{EngineError::NotInRoom{}, "this engine is not in a room"},
                    TextCase{EngineError::NotRoomHost{}, "only the room host can do that"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
