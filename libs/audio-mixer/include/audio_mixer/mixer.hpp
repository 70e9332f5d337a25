// Up to eight background layers (decoded clips or generated noise) mixed under
// the voice, with fades, equal-power replacement, a background on/off ramp and
// voice-keyed ducking. Only the thread that owns the pipeline calls it; no
// call allocates or frees except the listing. Layers taken out of the mix wait
// in the retired queue until the engine moves them to a control thread.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_core/pipeline/ducking_params.hpp"
#include "audio_core/pipeline/gain_ramp.hpp"
#include "audio_mixer/layer.hpp"

namespace audio_mixer {

using audio_core::pipeline::DuckingParams;
using audio_core::pipeline::GainRamp;

// One playing layer.
struct Voice {
    std::string name;
    std::unique_ptr<sound_library::SoundSource> source;
    bool finished = false;  // the source reported its end
};

struct Slot {
    Voice voice;
    std::optional<Voice> outgoing;  // the layer it replaced, still fading out
    std::size_t crossfade_position = 0;
    std::size_t crossfade_length = 2400;  // 50 ms
    float outgoing_gain = 0.0f;           // fixed when the layer was replaced
    GainRamp ramp;                        // the layer's audible gain
    float gain = 0.0f;                    // linear, never negative
    bool muted = false;
    bool removing = false;
};

struct MixResult {
    bool ducking = false;  // the duck detector's state, whether or not ducking is on
    float background_peak = 0.0f;
};

// A layer's linear gain as the mix takes it: never negative, NaN as 0.
float layer_gain(float gain);

class Mixer {
public:
    static constexpr std::size_t kCrossfadeLength = 2400;

    // An empty mixer for hops of up to `largest_frame` samples with
    // max(slots, 1) slots; everything per hop is reserved here.
    static Mixer with_capacity(std::size_t largest_frame, std::size_t slots);

    // Puts the layer, unmuted, into the lowest empty slot; returns the slot.
    std::expected<std::size_t, Rejected> try_add_layer(std::string name,
                                                       std::unique_ptr<sound_library::SoundSource> source,
                                                       float gain);

    // Puts a layer into a slot, replacing what is there; nothing changes when
    // it fails and the layer is handed back.
    std::expected<void, Rejected> put_layer(std::size_t slot, MixerLayer layer);

    // Fades the slot's layer out and then retires it; ignored for a slot out
    // of range, an empty slot or a layer already being removed.
    void remove_layer(std::size_t slot);

    // Live changes. Layer changes are ignored for a slot out of range, an
    // empty slot or a layer being removed.
    void set_layer_gain(std::size_t slot, float gain);
    void set_layer_muted(std::size_t slot, bool muted);
    void set_background_muted(bool muted);
    void set_ducking_enabled(bool enabled);
    void set_ducking(const DuckingParams& params);

    // Adds the background into the voice hop in place.
    MixResult process(std::span<float> voice);

    // The slots in order, without empty ones and those being removed.
    std::vector<LayerInfo> layers() const;

    // The retired queue: the engine takes every entry after each hop.
    std::optional<Retired> take_retired();
    std::size_t retired_count() const { return retired_count_; }
    std::size_t retired_limit() const { return retired_.size(); }
    // Voices in all slots (one per occupied slot, one more per outgoing
    // layer) plus queued retired entries: a put succeeds while this is below
    // retired_limit().
    std::size_t retire_load() const;

    std::size_t slot_count() const { return slots_.size(); }
    // The slot's state, or nullptr when it is empty or out of range.
    const Slot* slot(std::size_t index) const;
    const GainRamp& background_ramp() const { return background_; }
    bool background_muted() const { return background_muted_; }
    const DuckingParams& ducking_params() const { return ducking_; }
    float duck_gain() const { return duck_gain_; }
    float duck_target() const { return duck_target_; }
    float duck_attack_coefficient() const { return duck_attack_; }
    float duck_release_coefficient() const { return duck_release_; }

private:
    Mixer(std::size_t largest_frame, std::size_t slots);

    void retire(Voice&& voice);
    void update_duck_coefficients();
    bool detect(std::span<const float> voice);
    void mix_slot(Slot& slot, std::size_t n);
    Slot* live_slot(std::size_t index);

    std::vector<std::optional<Slot>> slots_;
    // A fixed ring, so that queuing never allocates.
    std::vector<std::optional<Retired>> retired_;
    std::size_t retired_head_ = 0;
    std::size_t retired_count_ = 0;
    std::vector<float> sum_;
    std::vector<float> render_;
    std::vector<float> outgoing_render_;
    std::size_t hold_samples_ = 0;
    float duck_gain_ = 1.0f;
    float duck_target_ = 1.0f;
    float duck_attack_ = 0.0f;
    float duck_release_ = 0.0f;
    DuckingParams ducking_;
    GainRamp background_ = GainRamp::at(1.0f);
    bool background_muted_ = false;
};

}  // namespace audio_mixer
