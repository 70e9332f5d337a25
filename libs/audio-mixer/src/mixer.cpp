/*
 * Mixes the background in two stages. The setters only change flags and ramp targets; process()
 * then measures the untouched voice to choose the duck target, lets mix_slot() add each slot into
 * sum_, and finally scales that sum by the background and duck gains while adding it to the voice.
 * Sources leave through a fixed ring filled by retire() and emptied by take_retired(). put_layer()
 * admits a layer only while every voice held could still fit in that ring, so process() can retire
 * without handling failure, but puts start failing if nobody drains it.
 */
#include "audio_mixer/mixer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "audio_core/pipeline/sample_rate.hpp"
#include "vlmx/contract.hpp"

namespace audio_mixer {
namespace {

constexpr float kSampleRate = static_cast<float>(audio_core::pipeline::kSampleRate);

// Per-sample smoothing coefficient of a time constant, computed in single
// precision like the rest of the mix.
float smoothing(float ms) { return 1.0f - std::exp(-1.0f / (std::max(ms, 0.1f) / 1000.0f * kSampleRate)); }

}  // namespace

// NaN needs its own test because std::max(NaN, 0.0f) returns NaN.
float layer_gain(float gain) { return std::isnan(gain) ? 0.0f : std::max(gain, 0.0f); }

Mixer Mixer::with_capacity(std::size_t largest_frame, std::size_t slots) {
    return Mixer(largest_frame, slots);
}

// slots_ is declared before retired_, so its final size can set the ring's. Eight slots give 32
// entries: at most 16 voices are held, two per slot, which leaves at least 16 for entries waiting
// to be taken.
Mixer::Mixer(std::size_t largest_frame, std::size_t slots)
    : slots_(std::max<std::size_t>(slots, 1)),
      retired_(4 * slots_.size()),
      sum_(largest_frame),
      render_(largest_frame),
      outgoing_render_(largest_frame) {
    update_duck_coefficients();
}

std::expected<std::size_t, Rejected> Mixer::try_add_layer(std::string name,
                                                          std::unique_ptr<sound_library::SoundSource> source,
                                                          float gain) {
    MixerLayer layer{std::move(name), std::move(source), gain, false};
    // A slot whose layer is still fading out after removal counts as occupied until process()
    // empties it. With no empty slot the answer is SlotOutOfRange.
    const auto empty =
        std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.has_value(); });
    if (empty == slots_.end()) {
        return std::unexpected(Rejected{std::move(layer), PutError::SlotOutOfRange});
    }
    const auto index = static_cast<std::size_t>(empty - slots_.begin());
    if (auto put = put_layer(index, std::move(layer)); !put) {
        return std::unexpected(std::move(put.error()));
    }
    return index;
}

// Counts each voice in advance as a future queue entry. Retiring moves one from a slot to the
// queue and leaves the total unchanged; a put raises it by one and take_retired() lowers it by
// one.
std::size_t Mixer::retire_load() const {
    std::size_t voices = 0;
    for (const auto& s : slots_) {
        if (s) {
            voices += s->outgoing ? 2 : 1;
        }
    }
    return voices + retired_count_;
}

std::expected<void, Rejected> Mixer::put_layer(std::size_t index, MixerLayer layer) {
    if (index >= slots_.size()) {
        return std::unexpected(Rejected{std::move(layer), PutError::SlotOutOfRange});
    }
    // Checked before anything is touched, so a refusal leaves the slot as it was. With a limit of
    // 32, a load of 31 is accepted and becomes 32, and the next put is refused.
    if (retire_load() >= retired_.size()) {
        return std::unexpected(Rejected{std::move(layer), PutError::RetireQueueFull});
    }
    const float gain = layer_gain(layer.gain);
    const float start = layer.muted ? 0.0f : gain;

    // The default start is a ramp up from silence, used when there is nothing audible to crossfade
    // from.
    GainRamp fade_in = GainRamp::at(0.0f);
    fade_in.set_target(start);
    GainRamp ramp = fade_in;
    std::optional<Voice> outgoing;
    float outgoing_gain = 0.0f;
    if (std::optional<Slot>& previous = slots_[index]) {
        // A slot holds at most two voices, so a replacement during a crossfade cuts off the older
        // one at once.
        if (previous->outgoing) {
            retire(std::move(*previous->outgoing));
        }
        // A silent or ended predecessor has nothing to fade out, so it is retired directly and the
        // new layer uses the plain fade-in.
        if (previous->ramp.current <= 0.0f || previous->voice.finished) {
            retire(std::move(previous->voice));
        } else {
            outgoing = std::move(previous->voice);
            // Takes the gain reached so far, not the target: a layer caught at 0.4 on its way to 0
            // fades out from 0.4, without a jump.
            outgoing_gain = previous->ramp.current;
            // The crossfade curve already brings the new layer in, so its ramp starts at the final
            // gain; otherwise it would be faded in twice.
            ramp = GainRamp::at(start);
        }
    }
    // Overwriting the whole slot also clears removing, so a put into a slot being removed keeps
    // the new layer.
    slots_[index] = Slot{
        .voice = Voice{std::move(layer.name), std::move(layer.source), false},
        .outgoing = std::move(outgoing),
        .crossfade_position = 0,
        .crossfade_length = kCrossfadeLength,
        .outgoing_gain = outgoing_gain,
        .ramp = ramp,
        .gain = gain,
        .muted = layer.muted,
        .removing = false,
    };
    return {};
}

// Guards the layer setters. Slots being removed are excluded so that a late gain or mute change
// cannot retarget the fade-out.
Slot* Mixer::live_slot(std::size_t index) {
    if (index >= slots_.size() || !slots_[index] || slots_[index]->removing) {
        return nullptr;
    }
    return &*slots_[index];
}

const Slot* Mixer::slot(std::size_t index) const {
    return index < slots_.size() && slots_[index] ? &*slots_[index] : nullptr;
}

// Only starts the fade; process() empties the slot once the ramp is off and no outgoing voice is
// left.
void Mixer::remove_layer(std::size_t index) {
    if (Slot* s = live_slot(index)) {
        s->removing = true;
        s->ramp.set_target(0.0f);
    }
}

void Mixer::set_layer_gain(std::size_t index, float gain) {
    if (Slot* s = live_slot(index)) {
        s->gain = layer_gain(gain);
        // The gain is stored even while muted: setting 0.5 then keeps the target at 0, and
        // unmuting later ramps to 0.5.
        s->ramp.set_target(s->muted ? 0.0f : s->gain);
    }
}

void Mixer::set_layer_muted(std::size_t index, bool muted) {
    if (Slot* s = live_slot(index)) {
        s->muted = muted;
        s->ramp.set_target(muted ? 0.0f : s->gain);
    }
}

void Mixer::set_background_muted(bool muted) {
    background_muted_ = muted;
    background_.set_target(muted ? 0.0f : 1.0f);
}

void Mixer::set_ducking_enabled(bool enabled) {
    ducking_.enabled = enabled;
    update_duck_coefficients();
}

// Replaces the enabled flag along with the other parameters, overriding an earlier
// set_ducking_enabled().
void Mixer::set_ducking(const DuckingParams& params) {
    ducking_ = params;
    update_duck_coefficients();
}

// Has to run after each change of ducking_, since the mix loop reads only these cached values. A
// 10 ms constant at 48 kHz is 480 samples and gives 1 - exp(-1/480), about 0.0021 per sample.
void Mixer::update_duck_coefficients() {
    duck_attack_ = smoothing(ducking_.attack_ms);
    duck_release_ = smoothing(ducking_.release_ms);
}

void Mixer::retire(Voice&& voice) {
    // put_layer keeps every voice that could ever be retired within the room
    // reserved here, so a full ring is a broken invariant.
    VLMX_CHECK(retired_count_ < retired_.size(), "retired queue overflow");
    // The tail follows from head and count: head 30 with 5 entries in a ring of 32 writes to index
    // 3.
    retired_[(retired_head_ + retired_count_) % retired_.size()] =
        Retired{std::move(voice.name), std::move(voice.source)};
    ++retired_count_;
}

std::optional<Retired> Mixer::take_retired() {
    if (retired_count_ == 0) {
        return std::nullopt;
    }
    std::optional<Retired> out = std::move(retired_[retired_head_]);
    // Moving from an optional leaves it engaged, so the entry is cleared explicitly.
    retired_[retired_head_].reset();
    retired_head_ = (retired_head_ + 1) % retired_.size();
    --retired_count_;
    return out;
}

std::vector<LayerInfo> Mixer::layers() const {
    std::vector<LayerInfo> out;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const auto& s = slots_[i];
        if (s && !s->removing) {
            // Reports the gain that was set, not the momentary ramp value. A finished layer keeps
            // its slot and stays listed.
            out.push_back(LayerInfo{s->voice.name, i, s->gain, s->muted, s->voice.finished});
        }
    }
    return out;
}

bool Mixer::detect(std::span<const float> voice) {
    const std::size_t n = voice.size();
    // An empty hop has no level to measure; it leaves the target and the hold count alone and
    // would otherwise divide by zero.
    if (n == 0) {
        return hold_samples_ > 0;
    }
    float energy = 0.0f;
    for (float x : voice) {
        energy += x * x;
    }
    // RMS level in dB, where 0.1 gives -20. The 1e-10 floor turns digital silence into -200 dB
    // instead of minus infinity.
    const float level = 20.0f * std::log10(std::max(std::sqrt(energy / static_cast<float>(n)), 1e-10f));
    const float ducked = std::pow(10.0f, ducking_.depth_db / 20.0f);
    bool active;
    if (level > ducking_.threshold_db) {
        // Capped so that an absurd hold time converts to a count without overflow.
        const float hold = std::min(std::round(ducking_.hold_ms / 1000.0f * kSampleRate), 1e9f);
        // Each loud hop restarts the hold. A negative or NaN hold time becomes 0 and is then
        // raised to one sample.
        hold_samples_ = std::max<std::size_t>(hold > 0.0f ? static_cast<std::size_t>(hold) : 0, 1);
        active = true;
    } else {
        // With 1000 samples of hold and hops of 480, two quiet hops stay active, leaving 520 and
        // then 40; the third ends the hold.
        active = hold_samples_ > n;
        hold_samples_ = hold_samples_ > n ? hold_samples_ - n : 0;
    }
    duck_target_ = active && ducking_.enabled ? ducked : 1.0f;
    return active;
}

void Mixer::mix_slot(Slot& s, std::size_t n) {
    const std::span<float> sum(sum_.data(), n);
    const std::span<float> fresh(render_.data(), n);
    if (!s.outgoing) {
        // The source is not rendered while its layer is silent, so a muted clip pauses and later
        // resumes from the same place.
        if (s.voice.finished || s.ramp.fully_off()) {
            return;
        }
        // The block is mixed even when render() reports the end, since it can carry the last
        // samples.
        if (!s.voice.source->render(fresh)) {
            s.voice.finished = true;
        }
        std::size_t i = 0;
        for (; i < n && s.ramp.current != s.ramp.target; ++i) {
            sum[i] += s.ramp.advance() * fresh[i];
        }
        // Once the ramp rests, its gain is a constant and the loop vectorises.
        const float gain = s.ramp.current;
        for (; i < n; ++i) {
            sum[i] += gain * fresh[i];
        }
        return;
    }

    const std::span<float> old(outgoing_render_.data(), n);
    if (s.voice.finished || s.ramp.fully_off()) {
        // render_ is shared by all slots and may still hold another layer's block, so it is
        // cleared when nothing is rendered into it.
        std::fill(fresh.begin(), fresh.end(), 0.0f);
    } else if (!s.voice.source->render(fresh)) {
        s.voice.finished = true;
    }
    if (s.outgoing->finished) {
        std::fill(old.begin(), old.end(), 0.0f);
    } else if (!s.outgoing->source->render(old)) {
        s.outgoing->finished = true;
    }
    const auto length = static_cast<float>(s.crossfade_length);
    for (std::size_t i = 0; i < n; ++i) {
        float a = 1.0f;
        float b = 0.0f;
        if (s.crossfade_position < s.crossfade_length) {
            // Sine and cosine keep the summed power constant: halfway, at 1200 of 2400, both
            // weights are about 0.707 and their squares add up to 1. Once the position reaches the
            // length, the defaults leave only the new voice.
            const float theta =
                static_cast<float>(s.crossfade_position) / length * (std::numbers::pi_v<float> / 2);
            ++s.crossfade_position;
            a = std::sin(theta);
            b = std::cos(theta);
        }
        sum[i] += a * s.ramp.advance() * fresh[i] + b * s.outgoing_gain * old[i];
    }
    if (s.crossfade_position >= s.crossfade_length) {
        retire(std::move(*s.outgoing));
        s.outgoing.reset();
    }
}

MixResult Mixer::process(std::span<float> voice) {
    const std::size_t n = voice.size();
    VLMX_CHECK(n <= sum_.size(), "frame larger than the mixer was built for");
    MixResult result;
    // Has to come before the background is added, or the layers would trigger their own ducking.
    result.ducking = detect(voice);
    std::fill_n(sum_.begin(), n, 0.0f);

    // Read once per hop, so the hop in which the ramp reaches zero is still mixed normally and the
    // shortcut applies from the next one.
    const bool background_off = background_.fully_off();
    for (std::optional<Slot>& entry : slots_) {
        if (!entry) {
            continue;
        }
        Slot& s = *entry;
        if (background_off) {
            // Nothing is audible: finish pending replacements and removals at
            // once, and let every other source pause where it is.
            if (s.outgoing) {
                retire(std::move(*s.outgoing));
                s.outgoing.reset();
            }
            if (s.removing) {
                retire(std::move(s.voice));
                entry.reset();
            }
            continue;
        }
        mix_slot(s, n);
        // Waits for the outgoing voice as well, because resetting the slot would destroy that
        // voice's source here instead of queuing it.
        if (s.removing && s.ramp.fully_off() && !s.outgoing) {
            retire(std::move(s.voice));
            entry.reset();
        }
    }

    std::size_t i = 0;
    for (; i < n; ++i) {
        // A falling gain uses the attack rate and a rising one the release rate.
        const float rate = duck_target_ < duck_gain_ ? duck_attack_ : duck_release_;
        const float duck = duck_gain_ + (duck_target_ - duck_gain_) * rate;
        if (duck == duck_gain_ && background_.current == background_.target) {
            break;  // both gains rest from here on
        }
        const float bg = background_.advance();
        duck_gain_ = duck;
        const float y = bg * sum_[i] * duck_gain_;
        // The peak covers only the background as added, without the voice.
        result.background_peak = std::max(result.background_peak, std::abs(y));
        voice[i] += y;
    }
    // The duck gain has settled where its smoothing step no longer changes
    // it, and the background ramp rests: the rest of the hop is a plain,
    // vectorisable mix.
    const float bg = background_.current;
    const float duck = duck_gain_;
    // Four running peaks, so that the maximum does not chain sample to sample
    // (the largest of them is the same value a single one would find).
    std::array<float, 4> peaks;
    // Seeded with the first loop's peak so that the final maximum covers the whole hop.
    peaks.fill(result.background_peak);
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const float y = bg * sum_[i + k] * duck;
            peaks[k] = std::max(peaks[k], std::abs(y));
            voice[i + k] += y;
        }
    }
    // Handles the up to three samples left over: with n = 10 and i = 3 the block loop does 3 to 6
    // and this one 7 to 9.
    for (; i < n; ++i) {
        const float y = bg * sum_[i] * duck;
        peaks[0] = std::max(peaks[0], std::abs(y));
        voice[i] += y;
    }
    result.background_peak = *std::max_element(peaks.begin(), peaks.end());
    return result;
}

}  // namespace audio_mixer
