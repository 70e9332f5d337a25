// Turns a settings record into what processing runs on: the engine's start
// configuration, a noise suppressor, a ready pipeline with its background
// layers, ducking and background mute in place, and the parts of one layer.
// Every builder works on a clamped copy of what it is given and leaves the
// caller's record alone. No state; each runs on its caller's thread (loading
// a long clip can take a while, so never on the interface thread).
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_core/suppressor.hpp"
#include "audio_engine/config.hpp"
#include "audio_engine/layers.hpp"
#include "noise_suppression/deep_filter.hpp"
#include "session/error.hpp"
#include "session/settings.hpp"
#include "sound_library/source.hpp"

namespace session::build {

using audio_core::pipeline::Pipeline;
using audio_core::pipeline::PipelineMode;
using audio_core::suppressor::NoiseSuppressor;
using error::SessionError;
using noise_suppression::ModelSource;

// A new background layer, ready for the mixer or a running engine.
using audio_engine::layers::LayerSpec;

// The pipeline mode of the settings' mode and custom stages: a custom choice
// that equals a named mode becomes that mode. Shared with the change plan.
PipelineMode pipeline_mode(const settings::Settings& settings);

// The voice shaping record as the voice enhancer takes it, validated.
voice_enhancement::settings::VoiceSettings voice_settings(const settings::VoiceSettingsDto& voice);

// The mixer's ducking parameters: the stored positive depth becomes a cut.
audio_core::pipeline::DuckingParams ducking_params(const settings::DuckingSettings& ducking);

// Whether the mode plays background layers at all.
bool has_background(const settings::Settings& settings);

// Muted when the mode has no background, else the user's background mute.
bool effective_background_mute(const settings::Settings& settings);

// The devices and buffer request of the settings; every other field at the
// engine's standard value (the same the simulated starts use).
audio_engine::config::EngineConfig engine_config(const settings::Settings& settings);

std::unique_ptr<NoiseSuppressor> rnnoise_suppressor(const settings::Settings& settings);

// Fails with SessionError::Model carrying the loader's text and causes.
std::expected<std::unique_ptr<NoiseSuppressor>, SessionError> deepfilter_suppressor(
    const settings::Settings& settings, const ModelSource& source);

// With a model source: the deep-filtering suppressor, then the pipeline over
// it; without one: a pipeline without noise suppression.
std::expected<Pipeline, SessionError> build_pipeline_with_model(const settings::Settings& settings,
                                                                const std::optional<ModelSource>& source);

// A background layer the pipeline was built without, and why (one line
// that names the file once).
struct LeftOutLayer {
    std::uint64_t index = 0;
    std::string reason;
    friend bool operator==(const LeftOutLayer&, const LeftOutLayer&) = default;
};

// The pipeline with every layer added (muted ones muted from the first hop),
// ducking set and the background muted or not. `suppressor` may be null.
// Fails with Other when the pipeline refuses the suppressor and with Layer
// for the first layer that cannot be built or added; nothing is half-built.
// Given `left_out`, a layer that cannot be built (an unreadable clip) does
// not stop the build: its slot stays silent and it is listed there instead.
std::expected<Pipeline, SessionError> build_pipeline_with_suppressor(
    const settings::Settings& settings, std::unique_ptr<NoiseSuppressor> suppressor,
    std::vector<LeftOutLayer>* left_out = nullptr);

// The source, name, label and level of layer `index` (which seeds its noise).
std::expected<LayerSpec, SessionError> layer_parts(std::uint64_t index, const settings::LayerSettings& layer);

}  // namespace session::build
