/*
 * Runs the whole voice chain one hop at a time: echo stage, input AGC, suppressor, voice enhancer,
 * background mixer, limiter and output gain. The stages share buffers of one hop that are sized in
 * the constructor. Control changes set requests and ramp targets, and the following hops carry
 * them out, so a stage being switched off keeps running until its fade ends. A failed suppressor
 * does not stop the chain; the delayed dry voice takes its place.
 */
#include "audio_core/pipeline.hpp"

#include <vlmx/overload.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>

#include "vlmx/contract.hpp"

namespace audio_core::pipeline {

namespace {

// -12 dB in power: the suppressor's output confirms speech above this share
// of the dry energy.
constexpr float kConfirmedSpeechShare = 0.063095726f;
// Mean power of about -90 dB relative to full scale; at or below it a hop cannot confirm speech,
// however the energies compare.
constexpr float kSilentMeanPower = 1e-9f;

// At 48 kHz, 5 ms gives 240 samples. Zero and negative times give 1 as well, so the cast does not
// see a negative value.
std::size_t lookahead_samples(float ms) {
    const float samples = std::round(ms / 1000.0f * static_cast<float>(Pipeline::kSampleRate));
    if (!(samples >= 1.0f)) return 1;  // also catches NaN
    return static_cast<std::size_t>(samples);
}

// The values are matched by position, so their order must follow the members of AgcConstants.
agc::AgcConstants agc_constants(const PipelineConfig& c) {
    return agc::AgcConstants{c.agc_target_db, c.agc_min_gain_db, c.agc_max_gain_db,
                             c.agc_attack_s,  c.agc_release_s,   c.agc_peak_ceiling_db};
}

// Infinity still counts as a peak; only NaN is skipped, because comparisons with it are false.
float peak_ignoring_nan(std::span<const float> samples) {
    // Four running peaks, so that the maximum does not chain sample to
    // sample; the largest of them is the value a single one would find.
    std::array<float, 4> peaks{};
    std::size_t i = 0;
    for (; i + 4 <= samples.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const float m = std::fabs(samples[i + k]);
            if (m > peaks[k]) peaks[k] = m;  // false for NaN
        }
    }
    for (; i < samples.size(); ++i) {
        const float m = std::fabs(samples[i]);
        if (m > peaks[0]) peaks[0] = m;
    }
    return *std::max_element(peaks.begin(), peaks.end());
}

}  // namespace

std::string_view to_string(SuppressorState state) {
    switch (state) {
        case SuppressorState::Absent:
            return "Absent";
        case SuppressorState::Off:
            return "Off";
        case SuppressorState::WarmingUp:
            return "WarmingUp";
        case SuppressorState::Running:
            return "Running";
        case SuppressorState::Failed:
            return "Failed";
    }
    return "Absent";
}

// An unsuitable suppressor is refused with an error before anything is built. Its hop size then
// sets the hop of the whole pipeline, and its delay sets the length of the dry path; without one,
// the default hop and no delay apply.
std::expected<Pipeline, PipelineError> Pipeline::create(
    const PipelineConfig& config, std::unique_ptr<suppressor::NoiseSuppressor> suppressor) {
    std::size_t hop = kDefaultHop;
    std::size_t dry_delay = 0;
    if (suppressor) {
        if (suppressor->sample_rate() != kSampleRate) {
            return std::unexpected(
                PipelineError(fmt::format("noise suppressor '{}' needs {} Hz, but the pipeline runs at {} Hz",
                                          suppressor->name(), suppressor->sample_rate(), kSampleRate)));
        }
        hop = suppressor->hop_size();
        if (hop == 0) {
            return std::unexpected(PipelineError(
                fmt::format("noise suppressor '{}' reports a zero hop size", suppressor->name())));
        }
        dry_delay = suppressor->delay_samples();
        suppressor->set_attenuation_limit_db(attenuation_magnitude(config.attenuation_db));
    }
    return Pipeline(config, std::move(suppressor), hop, dry_delay);
}

// Takes values that create() has already checked. With suppression on, the wet gain starts at 1,
// so the suppressor's output is used from the first hop without a fade.
Pipeline::Pipeline(const PipelineConfig& config, std::unique_ptr<suppressor::NoiseSuppressor> suppressor,
                   std::size_t hop, std::size_t dry_delay)
    : hop_(hop),
      suppressor_(std::move(suppressor)),
      stage_input_(hop, 0.0f),
      agc_out_(hop, 0.0f),
      dry_(hop, 0.0f),
      wet_buf_(hop, 0.0f),
      voice_buf_(hop, 0.0f),
      dry_delay_(dry_delay, 0.0f),
      mixer_(audio_mixer::Mixer::with_capacity(hop, kMixerSlots)),
      limiter_(lookahead_samples(config.limiter_lookahead_ms), config.limiter_ceiling_db,
               config.limiter_release_ms),
      agc_(hop, agc_constants(config)),
      enhancer_(config.voice),
      mode_(config.mode) {
    const ControlValues initial = initial_controls(config);
    attenuation_db_ = initial.attenuation_db;
    // The background ramp starts at 1, so a mode without layers fades the
    // mix out over the first ramp length.
    mixer_.set_background_muted(initial.background_muted);

    // Without a stage (no echo part, a hop that is not whole 10 ms blocks, or
    // a canceller that cannot be built) echo changes are ignored.
    if (config.echo) echo_ = EchoStage::create(*config.echo, hop);

    const float wet = suppressor_ && initial.noise_suppression ? 1.0f : 0.0f;
    wet_ = GainRamp::at(wet);
    voice_ = GainRamp::at(initial.voice_enhancement ? 1.0f : 0.0f);
    output_ = GainRamp::at(1.0f);

    // The requests are kept even without a suppressor, so controls() reports what was asked for.
    ns_requested_ = initial.noise_suppression;
    ve_requested_ = initial.voice_enhancement;
    auto_mic_level_ = initial.auto_mic_level;
}

void Pipeline::start_warmup() {
    // At least one hop is needed, because the fade-in starts when the countdown in
    // run_suppressor() reaches 0; a count that began at 0 would leave the voice dry. The caller
    // must make sure a suppressor exists.
    warmup_hops_ = std::max<std::size_t>(suppressor_->warmup_frames(), 1);
    wet_ = GainRamp::at(0.0f);
}

void Pipeline::switch_noise_suppression(bool on) {
    if (!on) {
        ns_requested_ = false;
        // Ending the warm-up here keeps a pending countdown from setting the target back to 1.
        warmup_hops_ = 0;
        wet_.set_target(0.0f);  // keeps running until the fade is done
        return;
    }
    ns_requested_ = true;
    if (!suppressor_) return;
    // A new request to switch on is also the way to retry after a failure. This is tested first
    // because the wet ramp may have stopped partway when the suppressor failed, and the next
    // branch would take that for a running suppressor.
    if (failed_) {
        failed_ = false;
        start_warmup();
    } else if (wet_.current != 0.0f || wet_.target != 0.0f) {
        // Still running: fade straight back in.
        wet_.set_target(1.0f);
    } else {
        start_warmup();
    }
}

void Pipeline::switch_voice_enhancement(bool on) {
    if (on) {
        // Stale filter state must not leak into a restart from fully off.
        if (!ve_requested_ && voice_.fully_off()) enhancer_.reset();
        ve_requested_ = true;
        voice_.set_target(1.0f);
    } else {
        ve_requested_ = false;
        // The enhancer goes on processing until this fade reaches 0; see run_voice_enhancer().
        voice_.set_target(0.0f);
    }
}

void Pipeline::set_mode(const PipelineMode& mode) {
    mode_ = mode;
    const ModeStages stages = mode.stages();
    // Switches that already match are left alone. Calling switch_noise_suppression(true) again
    // would restart a warm-up or clear a failure merely because the mode was set again.
    if (stages.noise_suppression != ns_requested_) switch_noise_suppression(stages.noise_suppression);
    if (stages.voice_enhancement != ve_requested_) switch_voice_enhancement(stages.voice_enhancement);
    mixer_.set_background_muted(!stages.background);
}

// Collects the values from the stages that own them, so there is no second copy to keep in step.
// apply() uses the result as the base for the next change.
ControlValues Pipeline::controls() const {
    ControlValues v;
    v.ducking = mixer_.ducking_params();
    v.voice = enhancer_.settings();
    v.attenuation_db = attenuation_db_;
    v.echo_strength = echo_strength();
    v.noise_suppression = ns_requested_;
    v.voice_enhancement = ve_requested_;
    v.background_muted = mixer_.background_muted();
    v.master_muted = master_muted_;
    v.echo_cancellation = echo_ && echo_->requested();
    v.auto_mic_level = auto_mic_level_;
    return v;
}

void Pipeline::apply(const PipelineChange& change) {
    // What the change means for the values is decided once, for this chain
    // and for the engine's mirror alike; here it only reaches the stages.
    ControlValues next = controls();
    apply_change(next, change);
    std::visit(vlmx::Overload{
                   [&](const SetNoiseSuppression&) { switch_noise_suppression(next.noise_suppression); },
                   [&](const SetAttenuation&) {
                       // Stored even without a suppressor, so that controls() still returns it.
                       attenuation_db_ = next.attenuation_db;
                       if (suppressor_) suppressor_->set_attenuation_limit_db(attenuation_db_);
                   },
                   [&](const SetLayerGain& c) { mixer_.set_layer_gain(c.slot, c.gain); },
                   [&](const SetLayerMuted& c) { mixer_.set_layer_muted(c.slot, c.muted); },
                   [&](const SetBackgroundMuted&) { mixer_.set_background_muted(next.background_muted); },
                   [&](const SetDuckingEnabled&) { mixer_.set_ducking_enabled(next.ducking.enabled); },
                   [&](const SetMasterMuted&) {
                       master_muted_ = next.master_muted;
                       // Muting fades through the output ramp. run_suppressor() stops calling the
                       // model only once that fade has finished.
                       output_.set_target(master_muted_ ? 0.0f : 1.0f);
                   },
                   [&](const SetMode& c) { set_mode(c.mode); },
                   [&](const SetVoiceEnhancement&) { switch_voice_enhancement(next.voice_enhancement); },
                   [&](const SetVoiceSettings&) { enhancer_.set_settings(next.voice); },
                   [&](const SetDucking&) { mixer_.set_ducking(next.ducking); },
                   [&](const SetEchoCancellation&) {
                       if (echo_) echo_->set_cancellation(next.echo_cancellation);
                   },
                   [&](const SetEchoStrength& c) {
                       if (echo_) echo_->set_strength(c.strength);
                   },
                   [&](const SetAutoMicLevel&) { auto_mic_level_ = next.auto_mic_level; },
               },
               change);
}

void Pipeline::set_echo_extra_delay_samples(std::size_t samples) {
    if (echo_) echo_->set_extra_delay_samples(samples);
}

// The order of the tests sets the priority: a suppressor that failed and was then switched off
// reports Off, not Failed.
SuppressorState Pipeline::suppressor_state() const {
    if (!suppressor_) return SuppressorState::Absent;
    if (!ns_requested_) return SuppressorState::Off;
    if (failed_) return SuppressorState::Failed;
    if (warmup_hops_ > 0) return SuppressorState::WarmingUp;
    return SuppressorState::Running;
}

// Input, reference and output must each be exactly one hop. Each stage works on what the one
// before it left, so their order matters, and the report is filled in along the way.
HopReport Pipeline::process_with_reference(std::span<const float> input, std::span<const float> reference,
                                           std::span<float> output) {
    VLMX_CHECK(input.size() == hop_, "input frame must be one hop");
    VLMX_CHECK(reference.size() == hop_, "reference frame must be one hop");
    VLMX_CHECK(output.size() == hop_, "output frame must be one hop");

    HopReport report;
    // Measured on the raw device input, before echo removal and before bad samples are zeroed.
    report.input_peak = peak_ignoring_nan(input);

    // The echo stage, when it runs, gives the input of the stages after it.
    const std::span<const float> stage = echo_ && !echo_->process(input, reference) ? echo_->output() : input;

    // One bad device sample must not reach the stateful stages: a NaN in the
    // suppressor's recurrent state would silence the voice for the whole run.
    for (std::size_t i = 0; i < hop_; ++i) {
        stage_input_[i] = std::isfinite(stage[i]) ? stage[i] : 0.0f;
    }

    // With both voice stages off and the background muted, the AGC is disabled too. It still runs,
    // glides to unity and then copies the samples unchanged.
    const bool agc_enabled =
        auto_mic_level_ && (ns_requested_ || ve_requested_ || !mixer_.background_muted());
    const agc::AgcReport agc_report = agc_.process(agc_enabled, stage_input_, agc_out_);
    report.agc_gain_db = agc_report.gain_db;
    report.speech_level_db = agc_report.speech_level_db;
    report.speech = agc_report.speech;

    // Dry path, delayed to line up with the suppressor's output.
    if (dry_delay_.empty()) {
        std::copy(agc_out_.begin(), agc_out_.end(), dry_.begin());
    } else {
        // Reading a slot before overwriting it delays by exactly the ring's length: with 3 slots,
        // a sample written now comes out 3 samples later, and the first 3 outputs are zeros.
        const std::size_t len = dry_delay_.size();
        for (std::size_t i = 0; i < hop_; ++i) {
            dry_[i] = dry_delay_[dry_delay_pos_];
            dry_delay_[dry_delay_pos_] = agc_out_[i];
            dry_delay_pos_ = dry_delay_pos_ + 1 == len ? 0 : dry_delay_pos_ + 1;
        }
    }

    run_suppressor(output);
    run_voice_enhancer(output, report);

    // The background joins the voice here, and the sum can be louder than either part, so the
    // limiter has to follow the mixer.
    const audio_mixer::MixResult mix = mixer_.process(output);
    report.ducking = mix.ducking;
    report.background_peak = mix.background_peak;

    report.limiter_gain = limiter_.process(output);

    // Output gain: per sample while the ramp moves, then its resting value
    // (nothing to do at unity).
    std::size_t i = 0;
    // The index carries on into the next loop: if the ramp ends at sample 100, the resting gain
    // applies from sample 100 on.
    for (; i < hop_ && output_.current != output_.target; ++i) output[i] *= output_.advance();
    if (const float gain = output_.current; gain != 1.0f) {
        for (; i < hop_; ++i) output[i] *= gain;
    }

    report.output_peak = peak_ignoring_nan(output);
    // Read after the stages have run, so a failure in this hop already shows in its report.
    report.suppressor_state = suppressor_state();
    return report;
}

// Writes the voice to output as a blend of the dry path and the suppressor's result. It relies on
// dry_ being filled first, with the same delay as the wet signal.
void Pipeline::run_suppressor(std::span<float> output) {
    // After switching off, the suppressor keeps running until the wet gain has faded to 0; a
    // failure stops it at once.
    const bool run = suppressor_ && !failed_ && (ns_requested_ || !wet_.fully_off());
    const bool muted = output_.fully_off();
    if (run && skipped_while_muted_ && !muted) {
        // It missed hops while the output was muted: its state is stale.
        start_warmup();
    }
    // Set only when a hop is skipped because of the mute. A suppressor that was off anyway gets
    // its warm-up from switch_noise_suppression().
    skipped_while_muted_ = run && muted;
    if (muted || !run) {
        std::copy(dry_.begin(), dry_.end(), output.begin());
        return;
    }

    auto result = suppressor_->process(agc_out_, wet_buf_);
    if (!result) {
        // Blocks further calls until suppression is requested again.
        failed_ = true;
        ++error_count_;
        error_text_ = result.error().full_text();
        warmup_hops_ = 0;
        wet_.set_target(0.0f);
        // The failed call may have left the buffer half written. With the dry signal in both
        // inputs of the blend below, this hop comes out dry at any ramp position.
        std::copy(dry_.begin(), dry_.end(), wet_buf_.begin());
    } else {
        // Both AGC calls take effect in the next hop, since the AGC has already processed this
        // one.
        agc_.mark_suppressor_ran();
        float wet_energy = 0.0f;
        float dry_energy = 0.0f;
        for (std::size_t i = 0; i < hop_; ++i) {
            wet_energy += wet_buf_[i] * wet_buf_[i];
            dry_energy += dry_[i] * dry_[i];
        }
        // Confirms speech when the suppressor kept enough of the sound: with a dry energy of 1.0,
        // the wet energy must exceed about 0.063. Noise that was mostly removed falls below that
        // and does not drive the AGC.
        const bool confirmed =
            dry_energy / static_cast<float>(std::max<std::size_t>(hop_, 1)) > kSilentMeanPower &&
            wet_energy > kConfirmedSpeechShare * dry_energy;
        agc_.update_suppressor_hold(confirmed);
        // The hop that ends the warm-up already begins the fade-in, in the loop below.
        if (warmup_hops_ > 0 && --warmup_hops_ == 0) wet_.set_target(1.0f);
    }

    for (std::size_t i = 0; i < hop_; ++i) {
        const float g = wet_.advance();
        output[i] = dry_[i] + g * (wet_buf_[i] - dry_[i]);
    }
}

void Pipeline::run_voice_enhancer(std::span<float> output, HopReport& report) {
    if (!ve_requested_ && voice_.fully_off()) {
        report.voice_gain_reduction_db = 0.0f;
        return;
    }
    // The enhancer works on a copy, so output keeps the unprocessed voice that the fade needs as
    // its other side.
    std::copy(output.begin(), output.end(), voice_buf_.begin());
    report.voice_gain_reduction_db = enhancer_.process(voice_buf_);
    // Fully on, the blend would just give the enhanced signal, so it is copied directly.
    if (voice_.current == 1.0f && voice_.target == 1.0f) {
        std::copy(voice_buf_.begin(), voice_buf_.end(), output.begin());
        return;
    }
    for (std::size_t i = 0; i < hop_; ++i) {
        const float g = voice_.advance();
        output[i] += g * (voice_buf_[i] - output[i]);
    }
}

// Feeds silence through the suppressor and returns the time taken, for use before real audio. The
// first error ends the loop early without marking the suppressor as failed, so the time may cover
// fewer hops than requested.
std::chrono::nanoseconds Pipeline::warm_up_suppressor(std::size_t hops) {
    if (!suppressor_) return std::chrono::nanoseconds::zero();
    const auto start = std::chrono::steady_clock::now();
    // Borrowed as scratch space; process_with_reference() overwrites it fully at each hop.
    std::fill(stage_input_.begin(), stage_input_.end(), 0.0f);
    for (std::size_t i = 0; i < hops; ++i) {
        if (!suppressor_->process(stage_input_, wet_buf_)) break;
    }
    std::fill(wet_buf_.begin(), wet_buf_.end(), 0.0f);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace audio_core::pipeline
