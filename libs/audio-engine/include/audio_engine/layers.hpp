// Background layers as the engine's callers see them: a new layer to add,
// and the view of a layer the control side has sent.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sound_library/source.hpp"

namespace audio_engine::layers {

struct LayerSpec {
    std::string name;
    std::string label;
    std::unique_ptr<sound_library::SoundSource> source;
    float volume_db = 0.0f;
    bool muted = false;
};

struct LayerView {
    std::string name;
    std::string label;
    std::uint64_t slot = 0;
    float volume_db = 0.0f;  // 20 log10(max(gain, 1e-10)); a gain of 0 reads -200 dB
    bool muted = false;
    friend bool operator==(const LayerView&, const LayerView&) = default;
};

// Linear gain of a volume: clamped to -200..24 dB; NaN gives 0.
float gain_of_volume(float volume_db);
float volume_of_gain(float gain);

}  // namespace audio_engine::layers
