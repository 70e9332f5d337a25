/*
 * Keeps the control side's copy of the pipeline settings and turns device readings into a latency
 * estimate. ControlState::mirror applies a change to the copy, adjusts the matching layer and
 * derives the mode again from the flags. For latency, latency_inputs combines the fixed facts of
 * the open devices with live readings, latency_parts converts them to milliseconds per stage, and
 * latency_ms adds the stages. The last two functions convert between layer volume in decibels and
 * linear gain.
 */
#include "audio_engine/status.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>
#include <cmath>

#include "audio_engine/layers.hpp"
#include "audio_mixer/mixer.hpp"

namespace audio_engine::status {
namespace {

using namespace audio_core::pipeline;

// The pointer goes into the vector, so it must not be kept across put_layer, which can move the
// elements.
LayerState* find_layer(std::vector<LayerState>& layers, std::uint64_t slot) {
    for (auto& l : layers)
        if (l.slot == slot) return &l;
    return nullptr;
}

}  // namespace

void ControlState::put_layer(LayerState layer) {
    // Layers stay sorted by slot with one entry per slot: a known slot is overwritten in place, a
    // new one is inserted at the position found here.
    auto it = std::lower_bound(layers.begin(), layers.end(), layer.slot,
                               [](const LayerState& l, std::uint64_t slot) { return l.slot < slot; });
    if (it != layers.end() && it->slot == layer.slot) {
        *it = std::move(layer);
    } else {
        layers.insert(it, std::move(layer));
    }
}

void ControlState::mirror(const PipelineChange& change) {
    apply_change(*this, change);
    if (const auto* c = std::get_if<SetLayerGain>(&change)) {
        // A change for a slot without a layer is ignored. The stored gain is the result of the
        // mixer's own layer_gain, not the raw request.
        if (auto* l = find_layer(layers, c->slot)) l->gain = audio_mixer::layer_gain(c->gain);
    } else if (const auto* m = std::get_if<SetLayerMuted>(&change)) {
        if (auto* l = find_layer(layers, m->slot)) l->muted = m->muted;
    }
    // Runs last because it reads the flags that the change may have altered.
    derive_mode();
}

// The custom mode's arguments follow the flags: suppression, enhancement, background audible.
// Enhancement alone with a muted background therefore gives (false, true, false).
void ControlState::derive_mode() {
    using K = PipelineMode::Kind;
    const bool ns = noise_suppression, ve = voice_enhancement, bg_muted = background_muted;
    if (ns && ve) {
        mode = bg_muted ? PipelineMode::named(K::VoiceStudio) : PipelineMode::make_custom(true, true, true);
    } else if (ns) {
        mode = PipelineMode::named(bg_muted ? K::CleanVoice : K::NoiseReplacement);
    } else if (ve) {
        mode = PipelineMode::make_custom(false, true, !bg_muted);
    } else {
        mode = PipelineMode::named(bg_muted ? K::Original : K::NoiseAddition);
    }
}

std::optional<std::string> EngineStatus::failure() const {
    if (const auto* f = std::get_if<Failed>(&state)) return f->text;
    return std::nullopt;
}

std::array<double, 8> latency_parts(const LatencyInputs& in) {
    const double in_rate = std::max<std::uint32_t>(in.input_rate, 1);
    const double out_rate = std::max<std::uint32_t>(in.output_rate, 1);
    std::array<double, 8> p{};
    p[kInputBuffer] = in.input_callback * 1000.0 / in_rate;
    p[kInputResampler] = static_cast<double>(in.input_resampler_delay) / 48.0;
    // One hop expressed in frames of the input device, so it can be compared with the callback
    // length.
    const double q =
        static_cast<double>(in.hop) * in_rate / static_cast<double>(audio_core::pipeline::kSampleRate);
    // Average wait caused by callbacks shorter than a hop. With q = 480 and callbacks of 256 at
    // 48000, 224 * 224 / 960 is 52.3 frames, or about 1.09 ms. Callbacks of a full hop or more add
    // nothing.
    p[kFraming] = (q > 0.0 && in.input_callback < q)
                      ? ((q - in.input_callback) * (q - in.input_callback) / (2.0 * q)) * 1000.0 / in_rate
                      : 0.0;
    p[kInputBacklog] = in.input_fill_avg * 1000.0 / in_rate;
    p[kModelAndLimiter] = static_cast<double>(in.pipeline_latency) / 48.0;
    // A measured fill is preferred, together with the resampler's delay; until there is one, the
    // given output latency takes the place of both. Dividing by 48 turns samples at 48 kHz into
    // milliseconds.
    p[kOutputCushion] = in.output_fill_avg > 0.0 ? static_cast<double>(in.output_resampler_delay) / 48.0 +
                                                       in.output_fill_avg * 1000.0 / out_rate
                                                 : static_cast<double>(in.output_latency) / 48.0;
    p[kOutputWait] = (in.output_callback / 2.0) * 1000.0 / out_rate;
    p[kOutputBuffer] = in.output_callback * 1000.0 / out_rate;
    return p;
}

// Falls back from the average to the last callback, then to the buffer size of the device.
// Fractions are cut off, so 479.9 counts as 479 frames.
double callback_length(double avg, std::uint32_t last, std::uint32_t buffer) noexcept {
    if (avg >= 1.0) return std::trunc(avg);
    if (last > 0) return last;
    return buffer;
}

LatencyInputs latency_inputs(const devices::Ready& ready, const LatencyReadings& r) noexcept {
    return LatencyInputs{
        .input_callback =
            callback_length(r.input_callback_avg, r.input_last_callback, ready.input_buffer_frames),
        .output_callback =
            callback_length(r.output_callback_avg, r.output_last_callback, ready.output_buffer_frames),
        .input_rate = ready.input_rate,
        .output_rate = ready.output_rate,
        .hop = ready.hop,
        .input_resampler_delay = ready.input_resampler_delay,
        .output_resampler_delay = ready.output_resampler_delay,
        .pipeline_latency = r.pipeline_latency,
        .output_latency = r.output_latency,
        .input_fill_avg = r.input_fill_avg,
        .output_fill_avg = r.output_fill_avg,
    };
}

double latency_ms(const std::array<double, 8>& parts) noexcept {
    double sum = 0.0;
    for (double part : parts) sum += part;
    return sum;
}

}  // namespace audio_engine::status

namespace audio_engine::layers {

float gain_of_volume(float volume_db) {
    // Clamping would let NaN through into the gain, so it becomes silence. Otherwise 0 dB gives 1,
    // and the upper limit of 24 dB gives about 15.8.
    if (std::isnan(volume_db)) return 0.0f;
    return std::pow(10.0f, std::clamp(volume_db, -200.0f, 24.0f) / 20.0f);
}

// The floor avoids the logarithm of zero: a gain of 0 reads as -200 dB, the lower limit of
// gain_of_volume.
float volume_of_gain(float gain) { return 20.0f * std::log10(std::max(gain, 1e-10f)); }

}  // namespace audio_engine::layers
