// The voice enhancer's settings: high-pass filter, three-band equaliser,
// compressor and output gain. Shared with the settings layer and the audio
// engine, which pass every record through validated() before use. The
// defaults here are the only ones: the settings layer's record takes its own
// from kDefaultVoice.
#pragma once

namespace voice_enhancement::settings {

struct VoiceSettings {
    float low_freq_hz = 120.0f;
    float low_gain_db = 0.0f;
    float mid_freq_hz = 2500.0f;
    float mid_q = 1.0f;
    float mid_gain_db = 0.0f;
    float high_freq_hz = 8000.0f;
    float high_gain_db = 0.0f;
    float output_gain_db = 0.0f;
    float high_pass_hz = 80.0f;
    bool high_pass_enabled = true;
    float comp_threshold_db = -24.0f;
    float comp_ratio = 3.0f;
    float comp_attack_ms = 5.0f;
    float comp_release_ms = 120.0f;
    float comp_knee_db = 6.0f;
    float comp_makeup_db = 0.0f;
    bool comp_enabled = false;

    // A copy with every value limited to its range and NaN replaced by the
    // field's default; the flags are copied.
    VoiceSettings validated() const;

    friend bool operator==(const VoiceSettings&, const VoiceSettings&) = default;
};

inline constexpr VoiceSettings kDefaultVoice{};

}  // namespace voice_enhancement::settings
