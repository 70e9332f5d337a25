/*
 * Holds the rules that turn a configuration or a change request into plain control values, without
 * touching any audio stage. initial_controls() gives the starting set and apply_change() updates
 * it in place, so two holders that apply the same changes in the same order end up with equal
 * values.
 */
#include "audio_core/pipeline/controls.hpp"

#include <algorithm>
#include <cmath>

#include <vlmx/overload.hpp>

namespace audio_core::pipeline {

// Drops the sign, so -24 and 24 dB mean the same limit.
float attenuation_magnitude(float db) { return std::fabs(db); }

// Fields not assigned here, such as ducking and master mute, keep the defaults of ControlValues.
ControlValues initial_controls(const PipelineConfig& config) {
    const ModeStages stages = config.mode.stages();
    ControlValues v;
    v.voice = config.voice.validated();
    v.attenuation_db = attenuation_magnitude(config.attenuation_db);
    v.noise_suppression = stages.noise_suppression;
    v.voice_enhancement = stages.voice_enhancement;
    v.background_muted = !stages.background;
    v.auto_mic_level = config.auto_mic_level;
    return v;
}

// Layer gain and layer mute have no field in ControlValues, so their handlers are empty on
// purpose.
void apply_change(ControlValues& v, const PipelineChange& change) {
    std::visit(vlmx::Overload{
                   [&](const SetNoiseSuppression& c) { v.noise_suppression = c.on; },
                   [&](const SetAttenuation& c) { v.attenuation_db = attenuation_magnitude(c.db); },
                   [&](const SetLayerGain&) {},
                   [&](const SetLayerMuted&) {},
                   [&](const SetBackgroundMuted& c) { v.background_muted = c.muted; },
                   [&](const SetDuckingEnabled& c) { v.ducking.enabled = c.on; },
                   [&](const SetMasterMuted& c) { v.master_muted = c.muted; },
                   [&](const SetMode& c) {
                       // A mode overwrites these three switches, including any set individually
                       // before, and leaves the others alone.
                       const ModeStages s = c.mode.stages();
                       v.noise_suppression = s.noise_suppression;
                       v.voice_enhancement = s.voice_enhancement;
                       v.background_muted = !s.background;
                   },
                   [&](const SetVoiceEnhancement& c) { v.voice_enhancement = c.on; },
                   [&](const SetVoiceSettings& c) { v.voice = c.settings.validated(); },
                   [&](const SetDucking& c) { v.ducking = c.params; },
                   [&](const SetEchoCancellation& c) { v.echo_cancellation = c.on; },
                   [&](const SetEchoStrength& c) {
                       // Infinity and NaN become 0.5, as std::clamp would let NaN through; 1.7
                       // becomes 1.0.
                       v.echo_strength =
                           std::isfinite(c.strength) ? std::clamp(c.strength, 0.0f, 1.0f) : 0.5f;
                   },
                   [&](const SetAutoMicLevel& c) { v.auto_mic_level = c.on; },
               },
               change);
}

}  // namespace audio_core::pipeline
