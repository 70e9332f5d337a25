// The background mixer's ducking settings, as a live change carries them.
#pragma once

namespace audio_core::pipeline {

struct DuckingParams {
    float threshold_db = -45.0f;
    float depth_db = -12.0f;  // negative: the gain applied while ducking
    float attack_ms = 40.0f;
    float release_ms = 600.0f;
    float hold_ms = 300.0f;
    bool enabled = false;
};

}  // namespace audio_core::pipeline
