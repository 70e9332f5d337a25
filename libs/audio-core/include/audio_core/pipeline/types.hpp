// What a pipeline is built from, the live changes it takes between hops and
// the report it gives per hop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "audio_core/pipeline/ducking_params.hpp"
#include "voice_enhancement/settings.hpp"

namespace audio_core::pipeline {

// The three stages a processing mode switches.
struct ModeStages {
    bool noise_suppression = false;
    bool voice_enhancement = false;
    bool background = false;

    friend bool operator==(const ModeStages&, const ModeStages&) = default;
};

struct PipelineMode {
    enum class Kind : std::uint8_t {
        Original = 0,
        CleanVoice = 1,
        NoiseAddition = 2,
        NoiseReplacement = 3,
        VoiceStudio = 4,
        Custom = 5,
    };

    Kind kind = Kind::Original;
    ModeStages custom;  // used only by Kind::Custom

    static constexpr PipelineMode named(Kind kind) { return PipelineMode{kind, {}}; }
    static constexpr PipelineMode make_custom(bool noise_suppression, bool voice_enhancement,
                                              bool background) {
        return PipelineMode{Kind::Custom, {noise_suppression, voice_enhancement, background}};
    }

    constexpr ModeStages stages() const {
        switch (kind) {
            case Kind::Original:
                return {false, false, false};
            case Kind::CleanVoice:
                return {true, false, false};
            case Kind::NoiseAddition:
                return {false, false, true};
            case Kind::NoiseReplacement:
                return {true, false, true};
            case Kind::VoiceStudio:
                return {true, true, false};
            case Kind::Custom:
                return custom;
        }
        return {};
    }

    friend constexpr bool operator==(const PipelineMode& a, const PipelineMode& b) {
        return a.kind == b.kind && (a.kind != Kind::Custom || a.custom == b.custom);
    }
};

struct EchoConfig {
    float strength = 1.0f;  // 0..1
    bool enabled = false;   // initial on/off state of echo cancellation
};

// The pipeline's build-time configuration; defaults are the values the
// settings layer always passes.
struct PipelineConfig {
    std::optional<EchoConfig> echo;
    float attenuation_db = 100.0f;
    float limiter_ceiling_db = -1.0f;
    float limiter_lookahead_ms = 2.0f;
    float limiter_release_ms = 120.0f;
    voice_enhancement::settings::VoiceSettings voice;  // already validated
    float agc_target_db = -24.0f;
    float agc_min_gain_db = -12.0f;
    float agc_max_gain_db = 6.0f;
    float agc_attack_s = 1.5f;
    float agc_release_s = 4.0f;
    float agc_peak_ceiling_db = -3.0f;
    bool auto_mic_level = false;
    PipelineMode mode;
};

// Live changes, applied between hops. The variant index is the change's tag.
struct SetNoiseSuppression {
    bool on;
};
struct SetAttenuation {
    float db;
};
struct SetLayerGain {
    std::size_t slot;
    float gain;
};  // linear
struct SetLayerMuted {
    std::size_t slot;
    bool muted;
};
struct SetBackgroundMuted {
    bool muted;
};
struct SetDuckingEnabled {
    bool on;
};
struct SetMasterMuted {
    bool muted;
};
struct SetMode {
    PipelineMode mode;
};
struct SetVoiceEnhancement {
    bool on;
};
struct SetVoiceSettings {
    voice_enhancement::settings::VoiceSettings settings;
};
struct SetDucking {
    DuckingParams params;
};
struct SetEchoCancellation {
    bool on;
};
struct SetEchoStrength {
    float strength;
};
struct SetAutoMicLevel {
    bool on;
};

using PipelineChange =
    std::variant<SetNoiseSuppression, SetAttenuation, SetLayerGain, SetLayerMuted, SetBackgroundMuted,
                 SetDuckingEnabled, SetMasterMuted, SetMode, SetVoiceEnhancement, SetVoiceSettings,
                 SetDucking, SetEchoCancellation, SetEchoStrength, SetAutoMicLevel>;

static_assert(std::variant_size_v<PipelineChange> == 14);

// The change's fixed tag (0..13), shared with the engine's control messages.
constexpr std::uint8_t change_tag(const PipelineChange& change) {
    return static_cast<std::uint8_t>(change.index());
}

enum class SuppressorState : std::uint8_t {
    Absent = 0,
    Off = 1,
    WarmingUp = 2,
    Running = 3,
    Failed = 4,
};

// "Absent", "Off", "WarmingUp", "Running" or "Failed".
std::string_view to_string(SuppressorState state);

struct HopReport {
    float input_peak = 0.0f;               // largest |raw input| (NaN ignored)
    float output_peak = 0.0f;              // after the output gain
    float background_peak = 0.0f;          // of the background mix added to the voice
    float limiter_gain = 1.0f;             // lowest gain the limiter applied; 1 = none
    float voice_gain_reduction_db = 0.0f;  // 0 when the enhancer did not run
    float agc_gain_db = 0.0f;
    float speech_level_db = -120.0f;  // -120 until known
    SuppressorState suppressor_state = SuppressorState::Absent;
    bool ducking = false;  // duck detector active, whether or not ducking is on
    bool speech = false;   // the AGC's speech decision
};

}  // namespace audio_core::pipeline
