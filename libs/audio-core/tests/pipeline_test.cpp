/*
 * Feeds a 440 Hz tone or hand-made hops through a voice pipeline and checks its reports, ramps,
 * output samples and allocations. Tests build the pipeline mostly through make(), which can attach
 * a TestSuppressor, and drive it through Runner, which owns the pipeline and its hop buffers. The
 * suppressor moves into the pipeline, so a test watches and steers it through a SuppressorProbe
 * that both share. Changes go in through apply() between hops; ramps move while hops run, so many
 * checks depend on how many hops came before.
 */
#include "audio_core/pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

#include "test_suppressor.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using namespace audio_core::pipeline;
using audio_core::testing::make_test_suppressor;
using audio_core::testing::SuppressorProbe;
using audio_core::testing::TestSuppressor;
using Kind = PipelineMode::Kind;

constexpr std::size_t kHop = 480;
// The limiter holds the signal back by its lookahead, 96 samples or 2 ms at 48 kHz, so the
// sample-exact tests add this to the dry delay.
constexpr std::size_t kLimiterDelay = 96;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// For tests where creation itself is checked and may fail; make() below expects success and
// unwraps the result.
PipelineConfig config_for(PipelineMode mode) {
    PipelineConfig c;
    c.echo = EchoConfig{};
    c.mode = mode;
    return c;
}

// Without a probe no suppressor is attached and `options` goes unused. The echo and mode fields of
// `config` are overwritten, so a caller's config matters only for its other fields.
Pipeline make(PipelineMode mode, std::shared_ptr<SuppressorProbe> probe = nullptr,
              TestSuppressor::Options options = {}, PipelineConfig config = {}) {
    config.echo = EchoConfig{};
    config.mode = mode;
    auto p = Pipeline::create(config, probe ? make_test_suppressor(probe, options) : nullptr);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
}

// A quiet tone, well inside every stage's linear range.
float tone(std::size_t i) {
    return 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / 48000.0f);
}

// Owns a pipeline and one hop each of input, reference and output, sized from pipeline.hop() so
// that a suppressor with another hop size fits too. The reference is never written and stays
// silent.
struct Runner {
    explicit Runner(Pipeline p)
        : pipeline(std::move(p)), in(pipeline.hop()), ref(pipeline.hop()), out(pipeline.hop()) {}
    HopReport hop() {
        // `t` runs on across hops, so the tone has no jump at a hop boundary: with 480-sample hops
        // the first takes samples 0 to 479 and the second starts at 480.
        for (float& v : in) v = tone(t++);
        return pipeline.process_with_reference(in, ref, out);
    }
    // Plays a caller's own hop. It leaves `in` and `t` alone, so the tone later resumes where it
    // stopped and `in` does not show this input.
    HopReport hop(std::span<const float> input) { return pipeline.process_with_reference(input, ref, out); }
    void hops(int n) {
        for (int i = 0; i < n; ++i) hop();
    }
    // Must stay declared before the buffers: members are built in declaration order, and the
    // constructor asks this one for the hop size after `p` has been moved from.
    Pipeline pipeline;
    std::vector<float> in, ref, out;
    std::size_t t = 0;
};

// A layer whose samples all have one known value, so that its share of the mix can be worked out
// by hand.
class ConstantSource final : public sound_library::SoundSource {
public:
    explicit ConstantSource(float v) : v_(v) {}
    bool render(std::span<float> out) override {
        std::fill(out.begin(), out.end(), v_);
        return true;
    }

private:
    float v_;
};

// --- construction ---------------------------------------------------------

struct RefusalCase {
    const char* name;
    TestSuppressor::Options options;
    const char* text;
};

class PipelineRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(PipelineRefuses, ASuppressorItCannotRun) {
    auto probe = std::make_shared<SuppressorProbe>();
    auto p = Pipeline::create(config_for(PipelineMode::named(Kind::CleanVoice)),
                              make_test_suppressor(probe, GetParam().options));
    ASSERT_FALSE(p.has_value());
    // The whole text is compared, name and numbers included, so rewording the error breaks the
    // case.
    EXPECT_EQ(p.error().full_text(), GetParam().text);
    EXPECT_EQ(probe.use_count(), 1);  // the suppressor was dropped
}

// Apart from the name, each row spoils one option and leaves the others at the TestSuppressor
// defaults, so just one reason to refuse applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineRefuses,
    testing::Values(RefusalCase{"rate",
                                {.name = "slow", .rate = 44100},
                                "noise suppressor 'slow' needs 44100 Hz, but the pipeline runs at 48000 Hz"},
                    RefusalCase{"zero_hop",
                                {.name = "empty", .hop = 0},
                                "noise suppressor 'empty' reports a zero hop size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, TakesItsHopAndDelayFromTheSuppressor) {
    {
        // CleanVoice asks for suppression, but with no suppressor attached the hop is 480 samples,
        // the dry path adds no delay and the state stays Absent.
        Runner r(make(PipelineMode::named(Kind::CleanVoice)));
        EXPECT_EQ(r.pipeline.hop(), 480u);
        EXPECT_FALSE(r.pipeline.has_suppressor());
        EXPECT_EQ(r.pipeline.dry_delay_samples(), 0u);
        EXPECT_EQ(r.pipeline.limiter_lookahead(), kLimiterDelay);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.hop().suppressor_state, SuppressorState::Absent);
    }
    {
        auto probe = std::make_shared<SuppressorProbe>();
        PipelineConfig config;
        // Differs from the probe's initial -1, so finding 42 there before any change is applied
        // shows that creation forwards the configured limit.
        config.attenuation_db = 42.0f;
        // 720 samples are not whole 10 ms blocks, so there is no echo stage.
        Runner r(make(PipelineMode::named(Kind::CleanVoice), probe, {.hop = 720, .delay = 7}, config));
        EXPECT_EQ(r.pipeline.hop(), 720u);
        EXPECT_EQ(r.pipeline.dry_delay_samples(), 7u);
        EXPECT_EQ(probe->last_attenuation_db, 42.0f);
        EXPECT_FALSE(r.pipeline.has_echo_stage());
        r.pipeline.apply(SetEchoCancellation{true});  // ignored without an echo stage
        r.pipeline.apply(SetEchoStrength{0.5f});
        r.pipeline.set_echo_extra_delay_samples(480);
        // With no echo stage the 480 samples requested above are dropped, and the getter goes on
        // reporting 0.
        EXPECT_EQ(r.pipeline.echo_extra_delay_samples(), 0u);
        EXPECT_EQ(r.hop().suppressor_state, SuppressorState::Running);
        EXPECT_EQ(r.pipeline.suppressor_name(), "test");
        // The sign is dropped: a request of -30 reaches both the suppressor and the getter as 30.
        r.pipeline.apply(SetAttenuation{-30.0f});
        EXPECT_EQ(probe->last_attenuation_db, 30.0f);
        EXPECT_EQ(r.pipeline.attenuation_db(), 30.0f);
    }
}

// Pins the numbers themselves, not just their order, so adding or moving a change type fails here
// if it shifts one of these tags.
TEST(Pipeline, ChangeTagsAreFixed) {
    EXPECT_EQ(change_tag(SetNoiseSuppression{true}), 0);
    EXPECT_EQ(change_tag(SetLayerGain{0, 1.0f}), 2);
    EXPECT_EQ(change_tag(SetMode{}), 7);
    EXPECT_EQ(change_tag(SetDucking{}), 10);
    EXPECT_EQ(change_tag(SetAutoMicLevel{true}), 13);
}

// --- change sequences -----------------------------------------------------

struct Hops {
    int n;
};
using Step = std::variant<PipelineChange, Hops>;

// What must hold after the last step. The defaults describe voice enhancement off, background
// muted and output open, so a row spells out the later fields only when one of them departs from
// that.
struct Want {
    SuppressorState state;
    // Warm-up hops still to run, not the configured length.
    std::size_t warmup;
    float wet_current;  // NaN: between 0 and 1, moving
    // Stays 0 during a warm-up although suppression is already requested; the fade-in gets its
    // target when the warm-up is over.
    float wet_target;
    bool ns_requested;
    bool ve_requested = false;
    float voice_target = 0.0f;
    bool background_muted = true;
    float output_target = 1.0f;
};

struct SequenceCase {
    const char* name;
    // The mode given at creation. Suppression that is on from the start runs at once with the wet
    // ramp resting at 1, whereas the same mode reached later by a change goes through a warm-up.
    PipelineMode mode;
    std::size_t warmup_frames;
    bool with_suppressor;
    std::vector<Step> steps;
    Want want;
};

class ChangeSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(ChangeSequence, LeavesTheExpectedRampsFlagsAndState) {
    const SequenceCase& c = GetParam();
    auto probe = c.with_suppressor ? std::make_shared<SuppressorProbe>() : nullptr;
    Runner r(make(c.mode, probe, {.warmup = c.warmup_frames}));
    // Plays the steps in order. The ramps are read before any further hop, so a change with no
    // Hops after it shows its new target next to an unmoved current value: leaving VoiceStudio
    // expects 1 heading for 0.
    for (const Step& step : c.steps) {
        if (const auto* h = std::get_if<Hops>(&step)) {
            r.hops(h->n);
        } else {
            r.pipeline.apply(std::get<PipelineChange>(step));
        }
    }
    const Want& w = c.want;
    const Pipeline& p = r.pipeline;
    // The expected mode is the one from creation or the last SetMode among the steps. Single
    // switches do not alter mode(), so a row that turns suppression on from Original still expects
    // Original.
    const PipelineMode* last_mode = &c.mode;
    for (const Step& step : c.steps) {
        const auto* change = std::get_if<PipelineChange>(&step);
        if (change && std::holds_alternative<SetMode>(*change)) last_mode = &std::get<SetMode>(*change).mode;
    }
    EXPECT_EQ(p.mode(), *last_mode);
    EXPECT_EQ(p.suppressor_state(), w.state);
    EXPECT_EQ(p.suppressor_warmup_hops(), w.warmup);
    // NaN equals nothing, not even itself, so it cannot be an expected value here. It marks a ramp
    // caught midway, where an exact number would depend on how the steps round.
    if (std::isnan(w.wet_current)) {
        EXPECT_GT(p.wet_ramp().current, 0.0f);
        EXPECT_LT(p.wet_ramp().current, 1.0f);
    } else {
        // Exact comparison works because a ramp at rest holds its value and a moving one lands on
        // its target instead of near it.
        EXPECT_EQ(p.wet_ramp().current, w.wet_current);
    }
    EXPECT_EQ(p.wet_ramp().target, w.wet_target);
    EXPECT_EQ(p.noise_suppression_requested(), w.ns_requested);
    EXPECT_EQ(p.voice_enhancement_requested(), w.ve_requested);
    EXPECT_EQ(p.voice_ramp().target, w.voice_target);
    EXPECT_EQ(p.mixer().background_muted(), w.background_muted);
    EXPECT_EQ(p.mixer().background_ramp().target, w.background_muted ? 0.0f : 1.0f);
    EXPECT_EQ(p.output_ramp().target, w.output_target);
    // The state a hop reports is the one the pipeline shows between hops.
    if (c.with_suppressor) {
        const SuppressorState before = p.suppressor_state();
        // Warm-up is left out because the hop that uses up the last count already reports Running.
        // With one hop left, the state before it is WarmingUp and its own report is not.
        if (before != SuppressorState::WarmingUp) {
            EXPECT_EQ(r.hop().suppressor_state, before);
        }
    }
}

// As the rows below expect, Original has suppression, enhancer and background off; CleanVoice
// turns on suppression; VoiceStudio adds the enhancer to that; NoiseAddition opens the background
// without suppression.
const PipelineMode kOriginal = PipelineMode::named(Kind::Original);
const PipelineMode kClean = PipelineMode::named(Kind::CleanVoice);
const PipelineMode kAddition = PipelineMode::named(Kind::NoiseAddition);
const PipelineMode kStudio = PipelineMode::named(Kind::VoiceStudio);
const PipelineMode kReplacement = PipelineMode::named(Kind::NoiseReplacement);
const SuppressorState kAbsent = SuppressorState::Absent, kOff = SuppressorState::Off,
                      kWarming = SuppressorState::WarmingUp, kRunning = SuppressorState::Running;

// The last braces of a row fill Want in field order. At the default ramp length of 1440 samples,
// one 480-sample hop moves a ramp by a third, so one hop after switch-off the wet gain is near
// 0.667, which is a NaN row. Four hops are 1920 samples and reach 0, and that decides what
// switching on again does: from a partial fade it turns back without warm-up, from 0 it warms up
// for three hops first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeSequence,
    testing::Values(
        SequenceCase{"clean_voice_runs_at_once", kClean, 3, true, {}, {kRunning, 0, 1.0f, 1.0f, true}},
        SequenceCase{"original_is_off", kOriginal, 3, true, {}, {kOff, 0, 0.0f, 0.0f, false}},
        SequenceCase{"switch_on_from_off_warms_up",
                     kOriginal,
                     3,
                     true,
                     {SetNoiseSuppression{true}},
                     {kWarming, 3, 0.0f, 0.0f, true}},
        SequenceCase{"warm_up_counts_down",
                     kOriginal,
                     3,
                     true,
                     {SetNoiseSuppression{true}, Hops{2}},
                     {kWarming, 1, 0.0f, 0.0f, true}},
        SequenceCase{"warm_up_ends_in_a_fade_in",
                     kOriginal,
                     3,
                     true,
                     {SetNoiseSuppression{true}, Hops{4}},
                     {kRunning, 0, kNaN, 1.0f, true}},
        SequenceCase{"repeated_switch_on_restarts_the_warm_up",
                     kOriginal,
                     3,
                     true,
                     {SetNoiseSuppression{true}, Hops{2}, SetNoiseSuppression{true}},
                     {kWarming, 3, 0.0f, 0.0f, true}},
        SequenceCase{"zero_warmup_frames_still_warm_up_one_hop",
                     kOriginal,
                     0,
                     true,
                     {SetNoiseSuppression{true}},
                     {kWarming, 1, 0.0f, 0.0f, true}},
        SequenceCase{"switch_off_fades_out",
                     kClean,
                     3,
                     true,
                     {SetNoiseSuppression{false}, Hops{1}},
                     {kOff, 0, kNaN, 0.0f, false}},
        SequenceCase{"fade_back_in_without_warm_up",
                     kClean,
                     3,
                     true,
                     {SetNoiseSuppression{false}, Hops{1}, SetNoiseSuppression{true}},
                     {kRunning, 0, kNaN, 1.0f, true}},
        SequenceCase{"off_during_warm_up_cancels_it",
                     kOriginal,
                     3,
                     true,
                     {SetNoiseSuppression{true}, Hops{1}, SetNoiseSuppression{false}},
                     {kOff, 0, 0.0f, 0.0f, false}},
        SequenceCase{"on_after_a_full_fade_out_warms_up",
                     kClean,
                     3,
                     true,
                     {SetNoiseSuppression{false}, Hops{4}, SetNoiseSuppression{true}},
                     {kWarming, 3, 0.0f, 0.0f, true}},
        SequenceCase{"clean_voice_after_unmuted_background_fades_it_out",
                     kAddition,
                     3,
                     true,
                     {SetBackgroundMuted{false}, SetMode{kClean}},
                     {kWarming, 3, 0.0f, 0.0f, true}},
        SequenceCase{"background_mute_is_kept_until_a_mode_change",
                     kReplacement,
                     3,
                     true,
                     {SetBackgroundMuted{true}},
                     {kRunning, 0, 1.0f, 1.0f, true, false, 0.0f, true}},
        SequenceCase{"same_mode_again_changes_nothing",
                     kClean,
                     3,
                     true,
                     {SetMode{kClean}},
                     {kRunning, 0, 1.0f, 1.0f, true}},
        SequenceCase{"voice_studio_switches_the_enhancer",
                     kOriginal,
                     3,
                     true,
                     {SetMode{kStudio}},
                     {kWarming, 3, 0.0f, 0.0f, true, true, 1.0f, true}},
        SequenceCase{"leaving_voice_studio_switches_it_off",
                     kStudio,
                     3,
                     true,
                     {SetMode{kAddition}},
                     {kOff, 0, 1.0f, 0.0f, false, false, 0.0f, false}},
        SequenceCase{"custom_mode_sets_each_stage",
                     kOriginal,
                     3,
                     true,
                     {SetMode{PipelineMode::make_custom(false, true, true)}},
                     {kOff, 0, 0.0f, 0.0f, false, true, 1.0f, false}},
        SequenceCase{"voice_enhancement_change",
                     kOriginal,
                     3,
                     true,
                     {SetVoiceEnhancement{true}, Hops{1}, SetVoiceEnhancement{false}},
                     {kOff, 0, 0.0f, 0.0f, false, false, 0.0f, true}},
        SequenceCase{"master_mute",
                     kClean,
                     3,
                     true,
                     {SetMasterMuted{true}},
                     {kRunning, 0, 1.0f, 1.0f, true, false, 0.0f, true, 0.0f}},
        SequenceCase{"without_a_suppressor_only_the_flag_moves",
                     kOriginal,
                     3,
                     false,
                     {SetNoiseSuppression{true}},
                     {kAbsent, 0, 0.0f, 0.0f, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- layers and ducking through live changes --------------------------------

struct LayerCase {
    const char* name;
    std::vector<PipelineChange> changes;
    float want_gain;
    bool want_muted;
    // Differs from the stored gain while the layer is muted: a gain of 0.8 set under mute is kept,
    // yet the ramp heads for 0.
    float want_target;
};

class LayerChange : public testing::TestWithParam<LayerCase> {};

TEST_P(LayerChange, ReachesTheMixerSlot) {
    Runner r(make(kAddition));
    // Fill all eight slots, so that slot 8 is the first one out of range.
    for (int i = 0; i < 8; ++i) {
        // The eight layers share one name and are told apart by index; each starts at gain 0.5.
        ASSERT_TRUE(r.pipeline.mixer().try_add_layer("layer", std::make_unique<ConstantSource>(0.01f), 0.5f));
    }
    for (const PipelineChange& c : GetParam().changes) r.pipeline.apply(c);
    const audio_mixer::Slot* slot = r.pipeline.mixer().slot(3);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->gain, GetParam().want_gain);
    EXPECT_EQ(slot->muted, GetParam().want_muted);
    EXPECT_EQ(slot->ramp.target, GetParam().want_target);
    r.hops(2);  // and the mix keeps running
}

// Slot 3 is the one inspected and starts unmuted at 0.5. Rows aimed at slot 2 or at index 8
// therefore still expect 0.5, while a negative or NaN gain aimed at slot 3 is stored as 0 and not
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerChange,
    testing::Values(
        LayerCase{"gain", {SetLayerGain{3, 0.25f}}, 0.25f, false, 0.25f},
        LayerCase{"negative_gain_is_zero", {SetLayerGain{3, -0.5f}}, 0.0f, false, 0.0f},
        LayerCase{"nan_gain_is_zero", {SetLayerGain{3, kNaN}}, 0.0f, false, 0.0f},
        LayerCase{"muted_keeps_its_gain", {SetLayerMuted{3, true}, SetLayerGain{3, 0.8f}}, 0.8f, true, 0.0f},
        LayerCase{"unmute", {SetLayerMuted{3, true}, SetLayerMuted{3, false}}, 0.5f, false, 0.5f},
        LayerCase{
            "slot_8_of_8_is_ignored", {SetLayerGain{8, 0.1f}, SetLayerMuted{8, true}}, 0.5f, false, 0.5f},
        LayerCase{"other_slot_untouched", {SetLayerGain{2, 0.1f}}, 0.5f, false, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, DuckingChangesReachTheMixer) {
    Runner r(make(kAddition));
    r.pipeline.apply(SetDucking{DuckingParams{-40.0f, -6.0f, 0.0f, 200.0f, 100.0f, true}});
    // A reference to the live mixer, so the checks after the second apply() see its effect.
    const auto& m = r.pipeline.mixer();
    EXPECT_TRUE(m.ducking_params().enabled);
    // The attack of 0 ms is raised to 0.1 ms, as zero would put a division by zero in the formula.
    // That is 4.8 samples, or a coefficient of about 0.188.
    EXPECT_FLOAT_EQ(m.duck_attack_coefficient(), 1.0f - std::exp(-1.0f / (0.1f / 1000.0f * 48000.0f)));
    // 200 ms is 9600 samples, so the release coefficient is only about 0.0001 per sample.
    EXPECT_FLOAT_EQ(m.duck_release_coefficient(), 1.0f - std::exp(-1.0f / (200.0f / 1000.0f * 48000.0f)));
    r.pipeline.apply(SetDuckingEnabled{false});
    EXPECT_FALSE(m.ducking_params().enabled);
    // The switch touches the flag alone; the threshold from the earlier SetDucking survives it.
    EXPECT_EQ(m.ducking_params().threshold_db, -40.0f);
}

// --- the signal path ------------------------------------------------------

// Output of `hops` hops of the tone, concatenated.
std::vector<float> run_tone(Runner& r, int hops, std::vector<float>* input = nullptr) {
    std::vector<float> out;
    for (int i = 0; i < hops; ++i) {
        r.hop();
        out.insert(out.end(), r.out.begin(), r.out.end());
        // Collected from the same hops, so out[i] can be held against input[i - delay] directly.
        if (input) input->insert(input->end(), r.in.begin(), r.in.end());
    }
    return out;
}

TEST(Pipeline, WithSuppressionOffTheOutputIsTheDelayedDrySignal) {
    auto probe = std::make_shared<SuppressorProbe>();
    // The dry path is delayed by as much as the suppressor would delay the voice, even while
    // suppression is off, so both signals line up when a later switch fades between them.
    Runner r(make(kOriginal, probe, {.delay = 100}));
    std::vector<float> input;
    const std::vector<float> out = run_tone(r, 10, &input);
    EXPECT_EQ(probe->calls, 0u);
    const std::size_t delay = 100 + kLimiterDelay;
    // Exact equality: at this level no stage may alter a sample even by rounding. The first 196
    // samples have no recorded input to compare with and are skipped.
    for (std::size_t i = delay; i < out.size(); ++i) ASSERT_EQ(out[i], input[i - delay]) << "sample " << i;
}

TEST(Pipeline, RunningSuppressorReplacesTheDrySignal) {
    auto probe = std::make_shared<SuppressorProbe>();
    Runner r(make(kClean, probe, {.delay = 100, .gain = 0.5f}));
    std::vector<float> input;
    const std::vector<float> out = run_tone(r, 10, &input);
    EXPECT_EQ(probe->calls, 10u);
    const std::size_t delay = 100 + kLimiterDelay;
    // Dry signal left in the mix would push the ratio above the suppressor's 0.5.
    for (std::size_t i = delay; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.5f * input[i - delay]) << i;
}

TEST(Pipeline, AFailedSuppressorFallsBackToTheDelayedDrySignal) {
    auto probe = std::make_shared<SuppressorProbe>();
    Runner r(make(kClean, probe, {.delay = 100, .warmup = 2, .gain = 0.5f}));
    // Created in CleanVoice, the suppressor runs without a warm-up, so these are calls one to five
    // and the failing one is the sixth.
    r.hops(5);
    probe->fail = true;
    // Recording starts with the failing hop, so the first 196 output samples still carry audio
    // from before it and are passed over below.
    std::vector<float> input;
    const std::vector<float> out = run_tone(r, 8, &input);
    EXPECT_EQ(probe->calls, 6u);  // not called again after the failure
    EXPECT_EQ(r.pipeline.suppressor_state(), SuppressorState::Failed);
    EXPECT_EQ(r.pipeline.suppressor_error_count(), 1u);
    // The stored text joins the whole chain of causes, outermost first.
    EXPECT_EQ(r.pipeline.suppressor_error(), "model step failed: tensor shape: bad rank");
    // From the failing hop on, exactly the dry signal (after the dry path's
    // and the limiter's delays).
    for (std::size_t i = 100 + kLimiterDelay; i < out.size(); ++i) {
        ASSERT_EQ(out[i], input[i - 100 - kLimiterDelay]) << i;
    }

    probe->fail = false;
    // Switching on again clears the failure and starts a new warm-up. The first hop lowers the
    // count from 2 to 1; the second brings it to 0 and reports Running. The error count is a
    // running total and outlives the recovery.
    r.pipeline.apply(SetNoiseSuppression{true});
    EXPECT_FALSE(r.pipeline.suppressor_failed());
    EXPECT_EQ(r.hop().suppressor_state, SuppressorState::WarmingUp);
    EXPECT_EQ(r.hop().suppressor_state, SuppressorState::Running);  // two warm-up hops
    EXPECT_EQ(r.pipeline.suppressor_error_count(), 1u);
}

TEST(Pipeline, MasterMuteStopsTheSuppressorAndUnmuteWarmsItUpAgain) {
    auto probe = std::make_shared<SuppressorProbe>();
    Runner r(make(kClean, probe, {.warmup = 2}));
    r.pipeline.apply(SetMasterMuted{true});
    r.hops(4);  // 1920 samples: the output ramp is fully off after 1440
    EXPECT_TRUE(r.pipeline.output_ramp().fully_off());
    for (float v : r.out) ASSERT_EQ(v, 0.0f);
    // Taken once the output ramp is off, because how many calls the fade itself takes is not
    // pinned. From here the count must stand still.
    const std::size_t calls = probe->calls;
    r.hops(3);
    EXPECT_EQ(probe->calls, calls);

    r.pipeline.apply(SetMasterMuted{false});
    EXPECT_EQ(r.hop().suppressor_state, SuppressorState::WarmingUp);
    // During warm-up the suppressor is fed while the wet gain stays 0, so its first results are
    // not heard.
    EXPECT_EQ(probe->calls, calls + 1);
    EXPECT_EQ(r.pipeline.wet_ramp().current, 0.0f);
    EXPECT_EQ(r.hop().suppressor_state, SuppressorState::Running);
    // The hop before ended the warm-up; one more lets the wet ramp leave 0.
    r.hops(1);
    EXPECT_GT(r.pipeline.wet_ramp().current, 0.0f);
}

TEST(Pipeline, NonFiniteInputIsZeroedBeforeItReachesTheSuppressor) {
    auto probe = std::make_shared<SuppressorProbe>();
    // With no delay a sample reaches the suppressor's output within the same hop, and unity gain
    // keeps the tone's peak of 0.2 above the 0.1 checked further down.
    Runner r(make(kClean, probe, {.delay = 0, .gain = 1.0f}));
    r.hops(3);
    std::vector<float> bad(kHop, 0.1f);
    bad[5] = kNaN;
    bad[6] = kInf;
    bad[7] = -kInf;
    const HopReport rep = r.hop(bad);
    EXPECT_EQ(rep.input_peak, kInf);  // the raw input is still measured as it came
    EXPECT_FALSE(probe->poisoned);
    // Poisoning is permanent, so a single leaked sample would make the suppressor emit NaN in
    // these hops as well.
    for (int i = 0; i < 5; ++i) {
        r.hop();
        for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_GT(r.hop().output_peak, 0.1f);  // the voice is still there

    const std::vector<float> all_nan(kHop, kNaN);
    // NaN does not count towards the peak, so a hop of nothing else measures 0, whereas the
    // infinities above did count.
    EXPECT_EQ(r.hop(all_nan).input_peak, 0.0f);
    EXPECT_FALSE(probe->poisoned);
}

TEST(Pipeline, SuppressorOutputDecidesWhetherLoudHopsAreSpeech) {
    // The input is the same in both rounds and only the suppressor's output differs, so a loud
    // input alone must not be enough to report speech.
    for (const float gain : {0.0f, 1.0f}) {
        auto probe = std::make_shared<SuppressorProbe>();
        PipelineConfig config;
        config.auto_mic_level = true;
        Runner r(make(kClean, probe, {.delay = 0, .gain = gain}, config));
        const std::vector<float> silence(kHop, 0.0f);
        for (int i = 0; i < 60; ++i) r.hop(silence);
        int speech = 0;
        for (int i = 0; i < 50; ++i) speech += r.hop().speech ? 1 : 0;
        if (gain == 0.0f) {
            EXPECT_EQ(speech, 0) << "a silent suppressor output never confirms speech";
        } else {
            // Leaves one hop of slack out of 50.
            EXPECT_GE(speech, 49);
        }
    }
}

TEST(Pipeline, AutoMicLevelActsOnlyWhileAStageIsOn) {
    struct Case {
        PipelineMode mode;
        bool auto_mic;
        bool want_gain;
    };
    // A stage counts as on by request: CleanVoice has no suppressor here and still lets the gain
    // rise. Original gets none although the setting is on, and CleanVoice gets none with the
    // setting off.
    for (const Case& c : {Case{kOriginal, true, false}, Case{kClean, false, false}, Case{kClean, true, true},
                          Case{kAddition, true, true}}) {
        PipelineConfig config;
        config.auto_mic_level = c.auto_mic;
        Runner r(make(c.mode, nullptr, {}, config));
        const std::vector<float> silence(kHop, 0.0f);
        for (int i = 0; i < 60; ++i) r.hop(silence);
        const std::vector<float> soft(kHop, 0.01f);  // -40 dB: the AGC wants +6 dB
        HopReport rep;
        // 200 hops are 2 s, time for the gain to climb; only the last report is checked.
        for (int i = 0; i < 200; ++i) rep = r.hop(soft);
        EXPECT_EQ(rep.agc_gain_db > 0.1f, c.want_gain) << "mode " << static_cast<int>(c.mode.kind);
        // Speech is reported in all four cases, also where no gain is applied, so detection does
        // not hang on the auto level acting.
        EXPECT_TRUE(rep.speech);
    }
}

TEST(Pipeline, BackgroundLayersAreMixedUnderTheVoiceAndLimited) {
    Runner r(make(kAddition));
    ASSERT_TRUE(r.pipeline.mixer().try_add_layer("hum", std::make_unique<ConstantSource>(2.0f), 1.0f));
    HopReport rep;
    for (int i = 0; i < 10; ++i) rep = r.hop();
    // The layer is 2.0 at gain 1, so the mix must be cut to the ceiling of -1 dB, about 0.891.
    // That takes a limiter gain near 0.891 / 2.0 = 0.45, or less where the tone adds to it, hence
    // the bound of 0.5.
    EXPECT_GT(rep.background_peak, 1.9f);
    EXPECT_LT(rep.limiter_gain, 0.5f);
    EXPECT_LE(rep.output_peak, std::pow(10.0f, -1.0f / 20.0f));

    r.pipeline.apply(SetMode{kOriginal});  // no layers in this mode: the background fades out
    for (int i = 0; i < 10; ++i) rep = r.hop();
    // Exactly 0, not merely small: 4800 samples are well past a 1440-sample fade.
    EXPECT_EQ(rep.background_peak, 0.0f);
}

TEST(Pipeline, VoiceEnhancerRunsOnlyWhileItsStageIsAudible) {
    PipelineConfig config;
    config.voice.comp_enabled = true;
    // The tone peaks at 0.2, about -14 dB, far above this threshold, so the compressor has to act.
    config.voice.comp_threshold_db = -40.0f;
    Runner r(make(kStudio, nullptr, {}, config));
    HopReport rep;
    for (int i = 0; i < 5; ++i) rep = r.hop();
    EXPECT_GT(rep.voice_gain_reduction_db, 1.0f);
    r.pipeline.apply(SetMode{kOriginal});
    // 1920 samples outlast the 1440-sample fade; the zero reduction is read from the hop after it,
    // when the enhancer no longer runs.
    r.hops(4);
    EXPECT_TRUE(r.pipeline.voice_ramp().fully_off());
    EXPECT_EQ(r.hop().voice_gain_reduction_db, 0.0f);
}

TEST(Pipeline, WarmUpRunsTheSuppressorOnSilenceOnly) {
    auto probe = std::make_shared<SuppressorProbe>();
    Runner r(make(kOriginal, probe));
    r.pipeline.apply(SetNoiseSuppression{true});
    // Calls the suppressor directly, outside any hop, so `calls` rises while the pipeline's own
    // count of three stays as it was.
    r.pipeline.warm_up_suppressor(5);
    EXPECT_EQ(probe->calls, 5u);
    EXPECT_EQ(r.pipeline.suppressor_warmup_hops(), 3u);  // the warm-up count is not touched

    probe->fail = true;
    r.pipeline.warm_up_suppressor(5);
    EXPECT_EQ(probe->calls, 6u);  // the first error ends it, uncounted
    EXPECT_EQ(r.pipeline.suppressor_error_count(), 0u);
    EXPECT_FALSE(r.pipeline.suppressor_error().has_value());

    Runner none(make(kOriginal));
    // With no suppressor there is nothing to run, and the time returned is zero.
    EXPECT_EQ(none.pipeline.warm_up_suppressor(10), std::chrono::nanoseconds::zero());
}

// A slice of the wrong size ends the process instead of returning an error. Each statement spoils
// a different argument by one sample, and the message tells which check fired. The statements die
// in a child process, so `r` remains usable for the next one.
TEST(PipelineDeathTest, RefusesSlicesThatAreNotOneHop) {
    Runner r(make(kOriginal));
    std::vector<float> short_hop(kHop - 1), hop(kHop);
    EXPECT_DEATH(r.pipeline.process_with_reference(short_hop, hop, hop), "input frame must be one hop");
    EXPECT_DEATH(r.pipeline.process_with_reference(hop, short_hop, hop), "reference frame must be one hop");
    EXPECT_DEATH(r.pipeline.process_with_reference(hop, hop, short_hop), "output frame must be one hop");
}

TEST(Pipeline, AllocatesNothingPerHopOrPerChange) {
    auto probe = std::make_shared<SuppressorProbe>();
    PipelineConfig config;
    config.auto_mic_level = true;
    config.voice.comp_enabled = true;
    Runner r(make(kReplacement, probe, {}, config));
    auto& mixer = r.pipeline.mixer();
    ASSERT_TRUE(mixer.try_add_layer("a", std::make_unique<ConstantSource>(0.05f), 0.5f));
    ASSERT_TRUE(mixer.try_add_layer("b", std::make_unique<ConstantSource>(-0.05f), 0.5f));
    voice_enhancement::settings::VoiceSettings bright = config.voice;
    bright.high_gain_db = 6.0f;
    // Built before counting starts, so the list's own storage is not charged to the pipeline. The
    // order matters too: the voice settings arrive while VoiceStudio is on, and each mute is
    // undone later in the list.
    const std::vector<PipelineChange> changes = {
        SetMode{kStudio},          SetNoiseSuppression{false}, SetNoiseSuppression{true},
        SetVoiceSettings{bright},  SetLayerGain{0, 0.2f},      SetLayerMuted{1, true},
        SetMasterMuted{true},      SetMasterMuted{false},      SetDucking{DuckingParams{.enabled = true}},
        SetMode{kReplacement},     SetAttenuation{20.0f},      SetBackgroundMuted{true},
        SetBackgroundMuted{false}, SetAutoMicLevel{false},     SetLayerMuted{1, false},
    };
    // Lets allocations made by the first hops happen outside the counted scope.
    r.hops(10);
    vlmx::testing::AllocationScope scope;
    for (int i = 0; i < 5000; ++i) {
        // A change lands every 37 hops, or 370 ms, which leaves default 30 ms ramps time to
        // finish. Over 5000 hops that makes 136 changes, nine rounds of the 15 plus one.
        if (i % 37 == 0) r.pipeline.apply(changes[(i / 37) % changes.size()]);
        r.hop();
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(r.pipeline.suppressor_error_count(), 0u);
}

}  // namespace
