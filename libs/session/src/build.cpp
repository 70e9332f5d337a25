/*
 * Turns user settings into audio objects: engine configs, noise suppressors and a ready pipeline
 * with its mixer layers. The builders work on a clamped copy of the settings, while the small
 * converters such as pipeline_mode take them as given. A full build gets the suppressor first,
 * then creates the pipeline from pipeline_config, then runs each layer through layer_parts into
 * the mixer, and sets ducking and the background mute last. Layer order carries meaning, because a
 * layer's index in the settings is also the number used in its errors.
 */
#include "session/build.hpp"

#include <cmath>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "noise_suppression/rnnoise.hpp"
#include "sound_library/clip.hpp"
#include "sound_library/decode.hpp"
#include "sound_library/noise.hpp"
#include "vlmx/text.hpp"

namespace session::build {
namespace {

using audio_core::pipeline::PipelineConfig;
using settings::ModeSetting;
using settings::Settings;

// Works on a copy, so the caller's settings keep their own values. Builders that call one another
// each clamp again, as they hand on the settings they were given.
Settings clamped(const Settings& settings) {
    Settings copy = settings;
    copy.clamp();
    return copy;
}

// Expects settings that are already clamped, since it copies the attenuation and echo strength
// without a check. The limiter and most of the gain control are fixed here and cannot be reached
// from the settings; a user changes only auto_mic_level.
PipelineConfig pipeline_config(const Settings& s) {
    PipelineConfig config;
    config.echo = audio_core::pipeline::EchoConfig{s.echo_cancellation.strength, s.echo_cancellation.enabled};
    config.attenuation_db = s.attenuation_db;
    config.limiter_ceiling_db = -1.0f;
    config.limiter_lookahead_ms = 2.0f;
    config.limiter_release_ms = 120.0f;
    config.voice = voice_settings(s.voice);
    config.agc_target_db = -24.0f;
    config.agc_min_gain_db = -12.0f;
    config.agc_max_gain_db = 6.0f;
    config.agc_attack_s = 1.5f;
    config.agc_release_s = 4.0f;
    config.agc_peak_ceiling_db = -3.0f;
    config.auto_mic_level = s.auto_mic_level;
    config.mode = pipeline_mode(s);
    return config;
}

// The last component of a path when it is a plain name ("rain.ogg" of
// "/music/rain.ogg"), as readable text; none for "/", ".." and the like.
std::optional<std::string> file_name(const std::string& path) {
    // Keeps the last part that names something. "/music/rain/" ends in an empty part and
    // "/music/rain/." in a dot, and both give "rain". A ".." is kept on purpose, so that
    // "/music/.." is turned down below instead of being shown as "music".
    std::filesystem::path last;
    for (const auto& part : std::filesystem::path(path)) {
        if (!part.empty() && part != ".") last = part;
    }
    if (last.empty() || last == ".." || last.has_root_directory() || last.has_root_name())
        return std::nullopt;
    return vlmx::encode_utf8(vlmx::decode_utf8(last.native()));
}

// Has no error of its own to report; it returns an expected so that both branches of the visit in
// layer_parts have one type. Volume and mute are left for layer_parts to fill in.
std::expected<LayerSpec, SessionError> noise_parts(std::uint64_t index, settings::NoiseColorSetting color) {
    LayerSpec spec;
    spec.name = std::string(settings::to_text(color));
    spec.label = fmt::format("{} noise", spec.name);
    // The noise generator takes the colour's number as its colour code.
    spec.source = std::make_unique<sound_library::noise::NoiseGenerator>(
        static_cast<std::uint32_t>(index), static_cast<sound_library::noise::NoiseColor>(color));
    return spec;
}

// Loads the clip right here, so a missing or unreadable file shows up while the pipeline is built
// and not during playback.
std::expected<LayerSpec, SessionError> file_parts(std::uint64_t index, const std::string& path) {
    // Trimming serves only this test for a blank path; the loader gets the path as written, since
    // spaces can be part of a file name.
    if (vlmx::trim_white_space(path).empty())
        return std::unexpected(SessionError::layer(index, "the file path is empty"));
    auto clip = sound_library::decode::load_clip(path);
    // The loader's text names the path once and says why, on one line.
    if (!clip) return std::unexpected(SessionError::layer(index, clip.error().full_text()));
    // A load can succeed and still give a null or empty clip. A player without a clip is silent
    // and finished at once, so without this test the layer would seem to work and never be heard.
    if (!*clip || (*clip)->empty()) {
        return std::unexpected(SessionError::layer(index, fmt::format("{} contains no audio", path)));
    }
    LayerSpec spec;
    // A path with no plain last name, such as "..", serves as the layer's name in full.
    spec.name = file_name(path).value_or(path);
    spec.label = fmt::format("file: {}", path);
    spec.source = std::make_unique<sound_library::clip::ClipPlayer>(std::move(*clip));
    return spec;
}

}  // namespace

// Copies the values one by one and returns what validated() makes of them, so the result does not
// depend on the caller having clamped the settings first.
voice_enhancement::settings::VoiceSettings voice_settings(const settings::VoiceSettingsDto& v) {
    voice_enhancement::settings::VoiceSettings out;
    out.high_pass_enabled = v.high_pass.enabled;
    out.high_pass_hz = v.high_pass.frequency_hz;
    out.low_freq_hz = v.eq.low_freq_hz;
    out.low_gain_db = v.eq.low_gain_db;
    out.mid_freq_hz = v.eq.mid_freq_hz;
    out.mid_q = v.eq.mid_q;
    out.mid_gain_db = v.eq.mid_gain_db;
    out.high_freq_hz = v.eq.high_freq_hz;
    out.high_gain_db = v.eq.high_gain_db;
    out.comp_enabled = v.compressor.enabled;
    out.comp_threshold_db = v.compressor.threshold_db;
    out.comp_ratio = v.compressor.ratio;
    out.comp_attack_ms = v.compressor.attack_ms;
    out.comp_release_ms = v.compressor.release_ms;
    out.comp_knee_db = v.compressor.knee_db;
    out.comp_makeup_db = v.compressor.makeup_db;
    out.output_gain_db = v.output_gain_db;
    return out.validated();
}

namespace {

// The settings keep the ducking depth as a positive figure ("duck by 12 dB");
// the mixer takes the gain it applies while ducking (-12 dB). This is the
// one place where one becomes the other.
float ducking_gain_db(float depth_db) { return -depth_db; }

}  // namespace

// Does no clamping; build_pipeline_with_suppressor passes it clamped settings. The depth is the
// one value that changes on the way, and the threshold keeps its sign.
audio_core::pipeline::DuckingParams ducking_params(const settings::DuckingSettings& d) {
    return audio_core::pipeline::DuckingParams{
        .threshold_db = d.threshold_db,
        .depth_db = ducking_gain_db(d.depth_db),
        .attack_ms = d.attack_ms,
        .release_ms = d.release_ms,
        .hold_ms = d.hold_ms,
        .enabled = d.enabled,
    };
}

// A custom mix that equals a named mode is returned as that named mode, so equal behaviour has one
// representation. Of the eight switch combinations, five map to names. The three left are voice
// enhancement alone, with background, and with both other stages.
PipelineMode pipeline_mode(const Settings& settings) {
    using Kind = PipelineMode::Kind;
    switch (settings.mode) {
        case ModeSetting::Original:
            return PipelineMode::named(Kind::Original);
        case ModeSetting::CleanVoice:
            return PipelineMode::named(Kind::CleanVoice);
        case ModeSetting::NoiseAddition:
            return PipelineMode::named(Kind::NoiseAddition);
        case ModeSetting::NoiseReplacement:
            return PipelineMode::named(Kind::NoiseReplacement);
        case ModeSetting::VoiceStudio:
            return PipelineMode::named(Kind::VoiceStudio);
        case ModeSetting::Custom:
            // Leaves the switch, as the custom mode is worked out from its three switches below.
            break;
    }
    const auto& c = settings.custom;
    if (c.voice_enhancement) {
        // Suppression and enhancement without background is exactly VoiceStudio; anything else
        // with enhancement has no name of its own.
        if (c.noise_suppression && !c.background) return PipelineMode::named(Kind::VoiceStudio);
        return PipelineMode::make_custom(c.noise_suppression, true, c.background);
    }
    if (c.noise_suppression) {
        return PipelineMode::named(c.background ? Kind::NoiseReplacement : Kind::CleanVoice);
    }
    return PipelineMode::named(c.background ? Kind::NoiseAddition : Kind::Original);
}

// Has to agree with pipeline_mode: a new mode that plays background layers belongs here too, or
// effective_background_mute would keep it silent.
bool has_background(const Settings& settings) {
    switch (settings.mode) {
        case ModeSetting::NoiseAddition:
        case ModeSetting::NoiseReplacement:
            return true;
        case ModeSetting::Custom:
            return settings.custom.background;
        default:
            return false;
    }
}

// A mode without background mutes the layers whatever the user's switch says. The switch itself is
// not touched, so going from CleanVoice back to NoiseAddition brings back the user's own choice.
bool effective_background_mute(const Settings& settings) {
    return !has_background(settings) || settings.background_muted;
}

audio_engine::config::EngineConfig engine_config(const Settings& settings) {
    const Settings s = clamped(settings);
    audio_engine::config::EngineConfig config;
    config.input_device = s.input_device;
    config.output_device = s.output_device;
    config.buffer_frames = s.buffer_frames;
    config.allow_feedback = s.allow_feedback;
    // This config starts the engine outside any room; room configs are built in engine_glue.
    config.room.reset();
    return config;
}

std::unique_ptr<NoiseSuppressor> rnnoise_suppressor(const Settings& settings) {
    const Settings s = clamped(settings);
    return std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(s.attenuation_db);
}

// Creating the suppressor can fail, unlike the RNNoise one above, and the failure is reported as a
// Model error with the full text of the cause.
std::expected<std::unique_ptr<NoiseSuppressor>, SessionError> deepfilter_suppressor(
    const Settings& settings, const ModelSource& source) {
    const Settings s = clamped(settings);
    auto made = noise_suppression::DeepFilterSuppressor::create(source, s.attenuation_db);
    if (!made) return std::unexpected(SessionError::Model{made.error().full_text()});
    return std::unique_ptr<NoiseSuppressor>(std::move(*made));
}

// Without a source the pipeline gets a null suppressor. With one, the model is loaded first, so a
// bad model ends the build before any layer file is read.
std::expected<Pipeline, SessionError> build_pipeline_with_model(const Settings& settings,
                                                                const std::optional<ModelSource>& source) {
    if (!source) return build_pipeline_with_suppressor(settings, nullptr);
    auto suppressor = deepfilter_suppressor(settings, *source);
    if (!suppressor) return std::unexpected(std::move(suppressor.error()));
    return build_pipeline_with_suppressor(settings, std::move(*suppressor));
}

namespace {

// Holds a left-out layer's slot, so that layer i stays in slot i for later
// changes; a clip player without a clip is silent and finished at once.
LayerSpec silent_stand_in(const settings::LayerSettings& layer) {
    LayerSpec spec;
    const auto* file = std::get_if<settings::FileSource>(&layer.source);
    // Uses the same name and label as file_parts, so the layer looks the same in a list whether or
    // not its file could be loaded.
    spec.name = file ? file_name(file->path).value_or(file->path) : std::string();
    spec.label = file ? fmt::format("file: {}", file->path) : std::string();
    spec.source = std::make_unique<sound_library::clip::ClipPlayer>(nullptr);
    // The user's volume and mute stay with the slot, though nothing is heard from it now.
    spec.volume_db = layer.volume_db;
    spec.muted = layer.muted;
    return spec;
}

}  // namespace

// The left_out pointer chooses how strict the build is. When null, the first layer that fails ends
// it. Otherwise the failure is noted and a silent layer takes its place: if the second of three
// files is missing, left_out gets index 1 and the mixer still receives three layers.
std::expected<Pipeline, SessionError> build_pipeline_with_suppressor(
    const Settings& settings, std::unique_ptr<NoiseSuppressor> suppressor,
    std::vector<LeftOutLayer>* left_out) {
    const Settings s = clamped(settings);
    auto pipeline = Pipeline::create(pipeline_config(s), std::move(suppressor));
    if (!pipeline) return std::unexpected(SessionError::Other{std::move(pipeline.error())});
    audio_mixer::Mixer& mixer = pipeline->mixer();

    for (std::uint64_t i = 0; i < s.layers.size(); ++i) {
        auto parts = layer_parts(i, s.layers[i]);
        if (!parts && left_out) {
            // Takes the bare text of a layer error, because message() would put "layer 1:" in
            // front and the index is already stored beside it.
            const auto* layer = parts.error().get<SessionError::Layer>();
            left_out->push_back({i, layer ? layer->text : parts.error().message()});
            parts = silent_stand_in(s.layers[i]);
        }
        // Reached with an error only when left_out is null, since the block above replaces failed
        // parts.
        if (!parts) return std::unexpected(std::move(parts.error()));
        // Decibels to a linear factor: 0 dB gives 1.0, -20 dB gives 0.1.
        const float gain = std::pow(10.0f, parts->volume_db / 20.0f);
        auto slot = mixer.try_add_layer(std::move(parts->name), std::move(parts->source), gain);
        if (!slot) {
            return std::unexpected(SessionError::layer(
                i, fmt::format("cannot add the layer: {}", audio_mixer::to_string(slot.error().error))));
        }
        mixer.set_layer_muted(*slot, parts->muted);
    }

    mixer.set_ducking(ducking_params(s.ducking));
    mixer.set_background_muted(effective_background_mute(s));
    return std::move(*pipeline);
}

std::expected<LayerSpec, SessionError> layer_parts(std::uint64_t index,
                                                   const settings::LayerSettings& layer) {
    // Clamped like every other input of the builders: the change plan hands
    // in entries one at a time.
    Settings holder;
    // clamp() works on whole settings, so the entry is wrapped in a list of one. The reference
    // below points into holder, which must outlive its use.
    holder.layers = {layer};
    holder.clamp();
    const settings::LayerSettings& entry = holder.layers.front();

    auto spec = std::visit(
        [&](const auto& source) -> std::expected<LayerSpec, SessionError> {
            using T = std::decay_t<decltype(source)>;
            if constexpr (std::is_same_v<T, settings::NoiseSource>) {
                return noise_parts(index, source.color);
            } else {
                return file_parts(index, source.path);
            }
        },
        entry.source);
    if (!spec) return spec;
    // Set here once for both kinds of source.
    spec->volume_db = entry.volume_db;
    spec->muted = entry.muted;
    return spec;
}

}  // namespace session::build
