#include "session/build.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "noise_suppression/rnnoise.hpp"
#include "sound_library/noise.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using audio_core::pipeline::PipelineMode;
using session::build::build_pipeline_with_model;
using session::build::build_pipeline_with_suppressor;
using session::build::layer_parts;
using session::build::LeftOutLayer;
using session::error::SessionError;
using namespace session::settings;
using Kind = PipelineMode::Kind;
using sound_library::testing::ScratchDir;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A mono 48 kHz 16-bit WAV file of the given samples.
void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
    sound_library::testing::write_file(path, sound_library::testing::wav_bytes(48000, 1, samples));
}

std::string error_text(const SessionError& e) { return e.message(); }

// ---- engine configuration --------------------------------------------------

Settings with_devices(std::string input, std::string output, std::uint32_t buffer_frames) {
    Settings s;
    s.input_device = std::move(input);
    s.output_device = std::move(output);
    s.buffer_frames = buffer_frames;
    return s;
}

TEST(EngineConfig, TakesTheDevicesAndBufferFromTheClampedSettings) {
    const Settings s = with_devices("  USB Mic ", "Vellumix Output", 32);
    const Settings before = s;
    const auto config = session::build::engine_config(s);
    EXPECT_EQ(config.input_device, "USB Mic");
    EXPECT_EQ(config.output_device, "Vellumix Output");
    EXPECT_EQ(config.buffer_frames, 64u);
    EXPECT_FALSE(config.room.has_value());
    EXPECT_EQ(s, before);

    // Everything else stays at the engine's standard values.
    const audio_engine::config::EngineConfig standard;
    EXPECT_EQ(config.host, standard.host);
    EXPECT_EQ(config.open_timeout, std::chrono::seconds(30));
    EXPECT_EQ(config.warmup_hops, 24u);
    EXPECT_EQ(config.recovery_timeout, standard.recovery_timeout);
    EXPECT_EQ(config.input_fallback, standard.input_fallback);
    EXPECT_EQ(config.output_fallback, standard.output_fallback);
    EXPECT_EQ(config.echo_lead_ms, standard.echo_lead_ms);

    const auto defaults = session::build::engine_config(Settings{});
    EXPECT_FALSE(defaults.input_device || defaults.output_device || defaults.buffer_frames);
}

// ---- processing mode and background mute --------------------------------

struct ModeCase {
    const char* name;
    ModeSetting mode;
    CustomStages custom;
    PipelineMode want;
};

class ModeMapping : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeMapping, BuildsThePipelineInThatMode) {
    Settings s;
    s.mode = GetParam().mode;
    s.custom = GetParam().custom;
    EXPECT_EQ(session::build::pipeline_mode(s), GetParam().want);
    auto pipeline = build_pipeline_with_suppressor(s, nullptr);
    ASSERT_TRUE(pipeline) << error_text(pipeline.error());
    EXPECT_EQ(pipeline->mode(), GetParam().want);
}

constexpr CustomStages kAll{true, true, true};
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeMapping,
    testing::Values(
        ModeCase{"original", ModeSetting::Original, kAll, PipelineMode::named(Kind::Original)},
        ModeCase{"clean_voice", ModeSetting::CleanVoice, {}, PipelineMode::named(Kind::CleanVoice)},
        ModeCase{"noise_addition", ModeSetting::NoiseAddition, {}, PipelineMode::named(Kind::NoiseAddition)},
        ModeCase{"noise_replacement",
                 ModeSetting::NoiseReplacement,
                 {},
                 PipelineMode::named(Kind::NoiseReplacement)},
        ModeCase{"voice_studio",
                 ModeSetting::VoiceStudio,
                 {false, false, false},
                 PipelineMode::named(Kind::VoiceStudio)},
        ModeCase{"custom_all", ModeSetting::Custom, kAll, PipelineMode::make_custom(true, true, true)},
        ModeCase{
            "custom_ns_ve", ModeSetting::Custom, {true, true, false}, PipelineMode::named(Kind::VoiceStudio)},
        ModeCase{"custom_ns_bg",
                 ModeSetting::Custom,
                 {true, false, true},
                 PipelineMode::named(Kind::NoiseReplacement)},
        ModeCase{
            "custom_ns", ModeSetting::Custom, {true, false, false}, PipelineMode::named(Kind::CleanVoice)},
        ModeCase{"custom_ve_bg",
                 ModeSetting::Custom,
                 {false, true, true},
                 PipelineMode::make_custom(false, true, true)},
        ModeCase{"custom_ve",
                 ModeSetting::Custom,
                 {false, true, false},
                 PipelineMode::make_custom(false, true, false)},
        ModeCase{
            "custom_bg", ModeSetting::Custom, {false, false, true}, PipelineMode::named(Kind::NoiseAddition)},
        ModeCase{
            "custom_none", ModeSetting::Custom, {false, false, false}, PipelineMode::named(Kind::Original)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildPipeline, BackgroundStartsMutedWhenTheModeHasNoneOrTheUserMutedIt) {
    struct Case {
        ModeSetting mode;
        bool background_stage;
        bool user_muted;
        bool muted;
    };
    for (const Case& c :
         {Case{ModeSetting::VoiceStudio, true, false, true},
          Case{ModeSetting::CleanVoice, false, false, true},
          Case{ModeSetting::NoiseAddition, false, true, true},
          Case{ModeSetting::NoiseAddition, false, false, false},
          Case{ModeSetting::NoiseReplacement, false, false, false},
          Case{ModeSetting::Custom, true, false, false}, Case{ModeSetting::Custom, false, false, true},
          Case{ModeSetting::Custom, true, true, true}}) {
        Settings s;
        s.mode = c.mode;
        s.custom.background = c.background_stage;
        s.background_muted = c.user_muted;
        s.layers.resize(1);
        auto pipeline = build_pipeline_with_suppressor(s, nullptr);
        ASSERT_TRUE(pipeline) << error_text(pipeline.error());
        EXPECT_EQ(pipeline->mixer().background_muted(), c.muted)
            << to_text(c.mode) << " " << c.background_stage;
    }
}

// ---- the pipeline's configuration ----------------------------------------

TEST(BuildPipeline, VoiceSettingsAreCarriedFieldForField) {
    Settings s;
    auto& v = s.voice;
    v.high_pass = {false, 150.0f};
    v.eq = {90.0f, 3.0f, 1800.0f, 2.5f, -4.0f, 9000.0f, 5.0f};
    v.compressor = {true, -30.0f, 6.0f, 12.0f, 250.0f, 8.0f, 4.0f};
    v.output_gain_db = -2.0f;
    auto pipeline = build_pipeline_with_suppressor(s, nullptr);
    ASSERT_TRUE(pipeline) << error_text(pipeline.error());
    const auto& got = pipeline->voice_settings();
    EXPECT_FALSE(got.high_pass_enabled);
    EXPECT_EQ(got.high_pass_hz, 150.0f);
    EXPECT_EQ(got.low_freq_hz, 90.0f);
    EXPECT_EQ(got.low_gain_db, 3.0f);
    EXPECT_EQ(got.mid_freq_hz, 1800.0f);
    EXPECT_EQ(got.mid_q, 2.5f);
    EXPECT_EQ(got.mid_gain_db, -4.0f);
    EXPECT_EQ(got.high_freq_hz, 9000.0f);
    EXPECT_EQ(got.high_gain_db, 5.0f);
    EXPECT_TRUE(got.comp_enabled);
    EXPECT_EQ(got.comp_threshold_db, -30.0f);
    EXPECT_EQ(got.comp_ratio, 6.0f);
    EXPECT_EQ(got.comp_attack_ms, 12.0f);
    EXPECT_EQ(got.comp_release_ms, 250.0f);
    EXPECT_EQ(got.comp_knee_db, 8.0f);
    EXPECT_EQ(got.comp_makeup_db, 4.0f);
    EXPECT_EQ(got.output_gain_db, -2.0f);
}

TEST(BuildPipeline, WorksOnAClampedCopyAndLeavesTheCallerAlone) {
    Settings s;
    s.mode = ModeSetting::NoiseAddition;
    s.attenuation_db = kNaN;
    s.auto_mic_level = false;
    s.voice.eq.mid_q = 50.0f;
    s.ducking.depth_db = 70.0f;
    s.layers.resize(10);
    s.layers[0].volume_db = 6.0f;
    Settings before = s;

    auto pipeline = build_pipeline_with_suppressor(s, nullptr);
    ASSERT_TRUE(pipeline) << error_text(pipeline.error());
    EXPECT_EQ(pipeline->attenuation_db(), 100.0f);
    EXPECT_FALSE(pipeline->auto_mic_level());
    EXPECT_EQ(pipeline->voice_settings().mid_q, 4.0f);
    EXPECT_EQ(pipeline->mixer().ducking_params().depth_db, -40.0f);
    const auto layers = pipeline->mixer().layers();
    ASSERT_EQ(layers.size(), 8u);
    EXPECT_EQ(layers[0].gain, 1.0f);
    // Nothing of the caller's record changed, NaN included.
    EXPECT_TRUE(std::isnan(s.attenuation_db));
    s.attenuation_db = before.attenuation_db = 0.0f;
    EXPECT_EQ(s, before);
}

TEST(BuildPipeline, DuckingTakesTheNegatedDepthAndSmoothingCoefficients) {
    Settings s;
    s.ducking = {true, -30.0f, 18.0f, 0.0f, 900.0f, 250.0f};
    auto pipeline = build_pipeline_with_suppressor(s, nullptr);
    ASSERT_TRUE(pipeline) << error_text(pipeline.error());
    const auto& mixer = pipeline->mixer();
    const auto& d = mixer.ducking_params();
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.threshold_db, -30.0f);
    EXPECT_EQ(d.depth_db, -18.0f);
    EXPECT_EQ(d.attack_ms, 1.0f);  // 0 ms is below the attack's range
    EXPECT_EQ(d.release_ms, 900.0f);
    EXPECT_EQ(d.hold_ms, 250.0f);
    EXPECT_FLOAT_EQ(mixer.duck_attack_coefficient(), 1.0f - std::exp(-1.0f / 48.0f));
    EXPECT_FLOAT_EQ(mixer.duck_release_coefficient(), 1.0f - std::exp(-1.0f / (0.9f * 48000.0f)));
}

// ---- layers ----------------------------------------------------------------

TEST(BuildPipeline, AddsEveryLayerAtItsGainAndMute) {
    ScratchDir dir;
    const std::string rain = dir.file("rain.wav");
    write_wav(rain, std::vector<std::int16_t>(4800, 8000));
    Settings s;
    s.mode = ModeSetting::NoiseAddition;
    s.layers = {LayerSettings{NoiseSource{NoiseColorSetting::Pink}, -20.0f, false},
                LayerSettings{NoiseSource{NoiseColorSetting::White}, -6.0f, true},
                LayerSettings{FileSource{rain}, 0.0f, false}};
    auto pipeline = build_pipeline_with_suppressor(s, nullptr);
    ASSERT_TRUE(pipeline) << error_text(pipeline.error());
    const auto layers = pipeline->mixer().layers();
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].name, "pink");
    EXPECT_NEAR(layers[0].gain, 0.1f, 1e-7f);
    EXPECT_FALSE(layers[0].muted);
    EXPECT_EQ(layers[1].name, "white");
    EXPECT_NEAR(layers[1].gain, 0.501187f, 1e-6f);
    EXPECT_TRUE(layers[1].muted);
    EXPECT_EQ(layers[2].name, "rain.wav");
    EXPECT_EQ(layers[2].gain, 1.0f);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(layers[i].slot, i);
    // The muted layer is silent from the first hop: its ramp never rises.
    EXPECT_EQ(pipeline->mixer().slot(1)->ramp.target, 0.0f);
    EXPECT_EQ(pipeline->mixer().slot(1)->ramp.current, 0.0f);
}

// Each unreadable layer in both forms: stopping the build at it, and (as an
// engine start asks) leaving it out with the same one-line reason while the
// layers after it keep their slots.
TEST(BuildPipeline, StopsAtOrLeavesOutTheLayerThatCannotBeBuilt) {
    ScratchDir dir;
    const std::string missing = dir.file("missing.ogg");
    const std::string notes = dir.file("notes.wav");
    std::ofstream(notes) << "not audio\n";
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string text;  // without the index
    };
    for (const Case& c : {Case{"", "the file path is empty"}, Case{" \t ", "the file path is empty"},
                          Case{missing, "cannot open " + missing + ": No such file or directory"},
                          Case{fifo, "cannot open " + fifo + ": not a regular file"},
                          Case{notes, notes + ": unrecognised audio format ("}}) {
        Settings s;
        s.layers = {LayerSettings{}, LayerSettings{FileSource{c.path}}, LayerSettings{}};
        auto pipeline = build_pipeline_with_suppressor(s, nullptr);
        ASSERT_FALSE(pipeline) << c.path;
        const auto* layer = pipeline.error().get<SessionError::Layer>();
        ASSERT_NE(layer, nullptr) << error_text(pipeline.error());
        EXPECT_EQ(layer->index, 1u);
        EXPECT_EQ(layer->text.substr(0, c.text.size()), c.text);
        EXPECT_EQ(error_text(pipeline.error()).substr(0, 9 + c.text.size()), "layer 1: " + c.text);

        std::vector<LeftOutLayer> left_out;
        auto without = build_pipeline_with_suppressor(s, nullptr, &left_out);
        ASSERT_TRUE(without) << error_text(without.error());
        ASSERT_EQ(left_out.size(), 1u) << c.path;
        EXPECT_EQ(left_out[0].index, 1u);
        EXPECT_EQ(left_out[0].reason, layer->text);
        EXPECT_EQ(without->mixer().layers().size(), 3u) << "the layer after it keeps slot 2";
    }
}

TEST(LayerParts, NoiseIsNamedByColourAndSeededByIndex) {
    struct Case {
        NoiseColorSetting color;
        const char* name;
        const char* label;
    };
    for (const Case& c : {Case{NoiseColorSetting::White, "white", "white noise"},
                          Case{NoiseColorSetting::Pink, "pink", "pink noise"},
                          Case{NoiseColorSetting::Brown, "brown", "brown noise"}}) {
        for (std::uint64_t index : {0ull, 1ull, 7ull, 0x1'0000'0003ull}) {
            auto spec = layer_parts(index, LayerSettings{NoiseSource{c.color}, -12.0f, true});
            ASSERT_TRUE(spec) << error_text(spec.error());
            EXPECT_EQ(spec->name, c.name);
            EXPECT_EQ(spec->label, c.label);
            EXPECT_EQ(spec->volume_db, -12.0f);
            EXPECT_TRUE(spec->muted);
            // Same sequence as the generator of that colour code and seed.
            sound_library::noise::NoiseGenerator want(static_cast<std::uint32_t>(index),
                                                      static_cast<sound_library::noise::NoiseColor>(c.color));
            std::vector<float> a(480), b(480);
            spec->source->render(a);
            want.render(b);
            EXPECT_EQ(a, b) << c.name << " " << index;
        }
    }
    auto first = layer_parts(0, LayerSettings{});
    auto second = layer_parts(1, LayerSettings{});
    std::vector<float> a(480), b(480);
    first->source->render(a);
    second->source->render(b);
    EXPECT_NE(a, b);
}

TEST(LayerParts, FileLayerLoopsTheDecodedClip) {
    ScratchDir dir;
    const std::string path = dir.file("rain.wav");
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 100; ++i) samples.push_back(static_cast<std::int16_t>(i * 100));
    write_wav(path, samples);
    auto spec = layer_parts(4, LayerSettings{FileSource{path}, kNaN, false});
    ASSERT_TRUE(spec) << error_text(spec.error());
    EXPECT_EQ(spec->name, "rain.wav");
    EXPECT_EQ(spec->label, "file: " + path);
    EXPECT_EQ(spec->volume_db, -20.0f);  // clamped like every builder input
    // 100 samples fade over 25, so the loop period is 75.
    std::vector<float> out(76);
    EXPECT_TRUE(spec->source->render(out));
    EXPECT_EQ(out[1], 100 / 32768.0f);
    EXPECT_EQ(out[74], 7400 / 32768.0f);
    EXPECT_NE(out[75], 0.0f);  // the second pass starts inside the crossfade
}

// ---- suppressors -----------------------------------------------------------

class FakeSuppressor final : public audio_core::suppressor::NoiseSuppressor {
public:
    FakeSuppressor(std::uint32_t rate, std::size_t hop) : rate_(rate), hop_(hop) {}
    std::string_view name() const override { return "Fake"; }
    std::uint32_t sample_rate() const override { return rate_; }
    std::size_t hop_size() const override { return hop_; }
    std::size_t delay_samples() const override { return 0; }
    std::size_t warmup_frames() const override { return 0; }
    void set_attenuation_limit_db(float) override {}
    std::expected<void, audio_core::suppressor::SuppressorError> process(std::span<const float> in,
                                                                         std::span<float> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        return {};
    }

private:
    std::uint32_t rate_;
    std::size_t hop_;
};

TEST(BuildPipeline, APipelineThatRefusesItsSuppressorIsOther) {
    struct Case {
        std::uint32_t rate;
        std::size_t hop;
        const char* text;
    };
    for (const Case& c :
         {Case{16000, 160, "noise suppressor 'Fake' needs 16000 Hz, but the pipeline runs at 48000 Hz"},
          Case{48000, 0, "noise suppressor 'Fake' reports a zero hop size"}}) {
        auto pipeline =
            build_pipeline_with_suppressor(Settings{}, std::make_unique<FakeSuppressor>(c.rate, c.hop));
        ASSERT_FALSE(pipeline);
        EXPECT_TRUE(pipeline.error().is<SessionError::Other>());
        EXPECT_EQ(error_text(pipeline.error()), c.text);
    }
}

TEST(Suppressors, RnnoiseTakesTheClampedAttenuation) {
    struct Case {
        float attenuation;
        float floor;
    };
    for (const Case& c : {Case{20.0f, 0.1f}, Case{kNaN, 0.0f}, Case{250.0f, 0.0f}, Case{-5.0f, 1.0f}}) {
        Settings s;
        s.attenuation_db = c.attenuation;
        auto suppressor = session::build::rnnoise_suppressor(s);
        ASSERT_NE(suppressor, nullptr);
        EXPECT_EQ(suppressor->name(), "RNNoise");
        auto* rnnoise = dynamic_cast<noise_suppression::rnnoise::RnnoiseSuppressor*>(suppressor.get());
        ASSERT_NE(rnnoise, nullptr);
        EXPECT_NEAR(rnnoise->floor_gain(), c.floor, 1e-6f) << c.attenuation;
    }
}

TEST(Suppressors, AModelThatCannotLoadIsAModelErrorWithItsCauses) {
    const std::string path = "/nonexistent/models/custom.tar.gz";
    auto suppressor =
        session::build::deepfilter_suppressor(Settings{}, noise_suppression::ModelSource::File{path});
    ASSERT_FALSE(suppressor);
    const auto* model = suppressor.error().get<SessionError::Model>();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->text,
              "cannot load model " + path + ": Could not open model tar file.: No such file or directory");
    EXPECT_EQ(error_text(suppressor.error()), "cannot load the noise-suppression model: " + model->text);

    // Building a pipeline with that model passes the error on unchanged.
    auto pipeline = build_pipeline_with_model(Settings{}, noise_suppression::ModelSource::File{path});
    ASSERT_FALSE(pipeline);
    EXPECT_EQ(error_text(pipeline.error()), error_text(suppressor.error()));
}

TEST(Suppressors, TheModelSourceChoosesThePipelinesSuppressor) {
    auto plain = build_pipeline_with_model(Settings{}, std::nullopt);
    ASSERT_TRUE(plain) << error_text(plain.error());
    EXPECT_FALSE(plain->has_suppressor());

    auto deep = build_pipeline_with_model(Settings{}, noise_suppression::ModelSource::Embedded{false});
    ASSERT_TRUE(deep) << error_text(deep.error());
    EXPECT_EQ(deep->suppressor_name(), "DeepFilterNet3");

    Settings s;
    auto recurrent = build_pipeline_with_suppressor(s, session::build::rnnoise_suppressor(s));
    ASSERT_TRUE(recurrent) << error_text(recurrent.error());
    EXPECT_EQ(recurrent->suppressor_name(), "RNNoise");
}

}  // namespace
