// The values the chain's live controls set, and the one rule of what each
// change does to them. The pipeline keeps them as its requested state; the
// engine's control side mirrors them from the changes it sends, so that both
// sides agree without asking each other.
#pragma once

#include "audio_core/pipeline/ducking_params.hpp"
#include "audio_core/pipeline/types.hpp"
#include "voice_enhancement/settings.hpp"

namespace audio_core::pipeline {

struct ControlValues {
    DuckingParams ducking;
    voice_enhancement::settings::VoiceSettings voice;  // validated
    float attenuation_db = 100.0f;                     // a magnitude
    float echo_strength = 0.5f;                        // 0..1
    bool noise_suppression = false;
    bool voice_enhancement = false;
    bool background_muted = true;
    bool master_muted = false;
    bool echo_cancellation = false;
    bool auto_mic_level = false;
};

// The attenuation limit as it enters the chain (from the configuration or a
// live change): its magnitude. The suppressors get this value.
float attenuation_magnitude(float db);

// The values a pipeline configuration starts with.
ControlValues initial_controls(const PipelineConfig& config);

// What `change` does to the values; layer gains and mutes are not among
// them and leave the values as they are.
void apply_change(ControlValues& values, const PipelineChange& change);

}  // namespace audio_core::pipeline
