// The voice chain that the engine's processing thread runs once per hop on
// 48 kHz mono float samples: input AGC, noise suppressor with its delayed dry
// path, voice enhancer, background layers, limiter and output gain. Built off
// the processing thread; apply() and process_with_reference() run on the
// thread that owns the pipeline, take no lock and allocate nothing (except
// for the kept text of a suppressor error).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_core/agc.hpp"
#include "audio_core/limiter.hpp"
#include "audio_core/pipeline/controls.hpp"
#include "audio_core/pipeline/echo_stage.hpp"
#include "audio_core/pipeline/gain_ramp.hpp"
#include "audio_core/pipeline/sample_rate.hpp"
#include "audio_core/pipeline/types.hpp"
#include "audio_core/suppressor.hpp"
#include "audio_mixer/mixer.hpp"
#include "vlmx/error.hpp"
#include "voice_enhancement/enhancer.hpp"

namespace audio_core::pipeline {

using PipelineError = vlmx::Error;

class Pipeline {
public:
    static constexpr std::uint32_t kSampleRate = audio_core::pipeline::kSampleRate;
    static constexpr std::size_t kDefaultHop = 480;
    static constexpr std::size_t kMixerSlots = 8;

    // Refuses a suppressor that does not run at 48 kHz or reports a zero hop;
    // the suppressor is dropped then.
    static std::expected<Pipeline, PipelineError> create(
        const PipelineConfig& config, std::unique_ptr<suppressor::NoiseSuppressor> suppressor);

    // One live change; never fails (changes naming a missing layer, or echo
    // changes without an echo stage, are ignored).
    void apply(const PipelineChange& change);
    void set_mode(const PipelineMode& mode);

    // Processes one hop: each slice must be exactly hop() samples long
    // (anything else stops the program). `reference` is the system output the
    // echo stage would remove; pass zeros when there is none.
    HopReport process_with_reference(std::span<const float> input, std::span<const float> reference,
                                     std::span<float> output);

    // Runs the suppressor over `hops` hops of silence before processing
    // starts; returns the time it took (zero without a suppressor).
    std::chrono::nanoseconds warm_up_suppressor(std::size_t hops);

    // Sets by how many samples the microphone is delayed before the echo
    // canceller; does nothing without an echo stage.
    void set_echo_extra_delay_samples(std::size_t samples);

    // Read-only values the engine copies between hops.
    std::size_t hop() const { return hop_; }
    bool has_echo_stage() const { return echo_.has_value(); }
    bool echo_running() const { return echo_ && echo_->running(); }
    std::size_t echo_extra_delay_samples() const { return echo_ ? echo_->extra_delay_samples() : 0; }
    // The canceller's statistics and latency; none / 0 without an echo stage.
    std::optional<echo_cancellation::canceller::EchoStats> echo_stats() const {
        return echo_ ? std::optional(echo_->canceller().stats()) : std::nullopt;
    }
    std::size_t echo_latency_samples() const { return echo_ ? echo_->canceller().latency_samples() : 0; }
    const std::optional<EchoStage>& echo_stage() const { return echo_; }
    std::size_t dry_delay_samples() const { return dry_delay_.size(); }
    std::size_t limiter_lookahead() const { return limiter_.lookahead(); }
    // Without an echo stage the strength reads as its neutral 0.5.
    float echo_strength() const { return echo_ ? echo_->strength() : 0.5f; }
    bool has_suppressor() const { return suppressor_ != nullptr; }
    std::string_view suppressor_name() const {
        return suppressor_ ? suppressor_->name() : std::string_view{};
    }
    std::size_t suppressor_warmup_hops() const { return warmup_hops_; }
    const std::optional<std::string>& suppressor_error() const { return error_text_; }
    std::uint64_t suppressor_error_count() const { return error_count_; }
    std::uint64_t suppressor_clipped_hops() const {
        return suppressor_ ? suppressor_->clipped_input_hops() : 0;
    }
    SuppressorState suppressor_state() const;

    // The settings layer adds layers here before the first hop; the engine
    // puts and removes layers and empties the retired queue after each hop.
    audio_mixer::Mixer& mixer() { return mixer_; }
    const audio_mixer::Mixer& mixer() const { return mixer_; }

    // Stage switches, for status and tests.
    const GainRamp& wet_ramp() const { return wet_; }
    const GainRamp& voice_ramp() const { return voice_; }
    const GainRamp& output_ramp() const { return output_; }
    // The settings as last applied, for the engine's status.
    const PipelineMode& mode() const { return mode_; }
    float attenuation_db() const { return attenuation_db_; }
    const voice_enhancement::settings::VoiceSettings& voice_settings() const { return enhancer_.settings(); }

    // Every control value as the changes so far have set it (the ducking and
    // the background switch as the mixer holds them).
    ControlValues controls() const;

    bool noise_suppression_requested() const { return ns_requested_; }
    bool voice_enhancement_requested() const { return ve_requested_; }
    bool auto_mic_level() const { return auto_mic_level_; }
    bool master_muted() const { return master_muted_; }
    bool suppressor_failed() const { return failed_; }

private:
    Pipeline(const PipelineConfig& config, std::unique_ptr<suppressor::NoiseSuppressor> suppressor,
             std::size_t hop, std::size_t dry_delay);

    void switch_noise_suppression(bool on);
    void switch_voice_enhancement(bool on);
    void start_warmup();
    void run_suppressor(std::span<float> output);
    void run_voice_enhancer(std::span<float> output, HopReport& report);

    std::size_t hop_;
    std::unique_ptr<suppressor::NoiseSuppressor> suppressor_;
    std::optional<EchoStage> echo_;

    // Hop-sized scratch, all sized in create().
    std::vector<float> stage_input_;  // the input with non-finite samples zeroed
    std::vector<float> agc_out_;
    std::vector<float> dry_;  // AGC output delayed by the suppressor's delay
    std::vector<float> wet_buf_;
    std::vector<float> voice_buf_;
    std::vector<float> dry_delay_;  // ring of exactly the suppressor's delay
    std::size_t dry_delay_pos_ = 0;

    audio_mixer::Mixer mixer_;
    limiter::Limiter limiter_;
    agc::InputAgc agc_;
    voice_enhancement::enhancer::VoiceEnhancer enhancer_;

    PipelineMode mode_;
    float attenuation_db_ = 0.0f;  // as a magnitude
    std::size_t warmup_hops_ = 0;
    std::optional<std::string> error_text_;
    std::uint64_t error_count_ = 0;

    GainRamp wet_;     // suppressor output against the delayed dry signal
    GainRamp voice_;   // enhancer output against its input
    GainRamp output_;  // master mute

    bool ns_requested_ = false;
    bool failed_ = false;
    bool skipped_while_muted_ = false;
    bool auto_mic_level_ = false;
    bool ve_requested_ = false;
    bool master_muted_ = false;
};

}  // namespace audio_core::pipeline
