// All per-block work after delay alignment: the linear canceller, the
// spectra, the state update, residual echo, comfort noise, the suppression
// gains and the resynthesis. Hands back the linear output (aligned with the
// input) and the suppressed output in place (one block late).
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "echowell_aec3/aec_state.hpp"
#include "echowell_aec3/alignment_step_detector.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/comfort_noise_generator.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/echo_path_change.hpp"
#include "echowell_aec3/echo_path_delay.hpp"
#include "echowell_aec3/render_buffer.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"
#include "echowell_aec3/residual_echo_estimator.hpp"
#include "echowell_aec3/subtractor.hpp"
#include "echowell_aec3/suppression_gain.hpp"

namespace echowell_aec3::echo_remover {

// Owns the whole chain behind delay alignment, with the adaptive state that links one capture
// block to the next. The filters' output feeds the state update, which in turn informs residual
// echo and suppression, so blocks must arrive once each and in order.
class EchoRemover {
public:
    EchoRemover(const config::EchoCanceller3Config& config, echowell_simd::SimdBackend backend,
                int sample_rate_hz, std::size_t render_channels, std::size_t capture_channels);

    // The render view must already be aligned for this block, since its read position selects the
    // render data paired with the capture. An empty delay estimate is a valid argument, meaning
    // that no delay is known.
    void process_capture(echo_path_change::EchoPathChange change, bool capture_saturated,
                         const std::optional<echo_path_delay::EchoPathDelay>& delay_estimate,
                         const render_buffer::RenderBuffer& render, block::Block* linear_output,
                         block::Block& capture);

    const aec_state::AecState& state() const { return state_; }
    const subtractor::Subtractor& subtractor() const { return subtractor_; }
    // The estimator lives inside the AEC state, so the reference stays valid only as long as this
    // object does.
    const erl_estimator::ErlEstimator& erl_estimator() const { return state_.erl_estimator(); }
    const comfort_noise_generator::ComfortNoiseGenerator& comfort_noise() const { return cng_; }
    const suppression_gain::SuppressionGain& suppression_gain() const { return gain_; }
    // The gain applied to the last block, for inspection.
    const PowerSpectrum& last_gain() const { return last_gain_; }

private:
    // One per capture channel. Despite the name it is not all disposable: the previous blocks and
    // the synthesis overlap must survive until the next call, because each transform spans two
    // 64-sample blocks. Clearing them between calls would break the signal at the block boundary.
    struct CaptureScratch {
        std::array<float, kBlockSize> previous_capture{};
        std::array<float, kBlockSize> previous_linear{};
        std::array<float, kBlockSize> linear{};
        std::array<float, kBlockSize> synthesis_overlap{};
        FftData y;
        FftData e;
        FftData lower_noise;
        FftData upper_noise;
    };

    config::EchoCanceller3Config config_;
    echowell_simd::SimdBackend backend_;
    std::size_t capture_channels_;
    std::size_t bands_;
    suppression_gain::SuppressionGain gain_;
    render_signal_analyzer::RenderSignalAnalyzer analyzer_;
    aec_state::AecState state_;
    subtractor::Subtractor subtractor_;
    std::vector<subtractor_output::SubtractorOutput> outputs_;
    std::vector<alignment_step_detector::AlignmentStepDetector> step_detectors_;
    comfort_noise_generator::ComfortNoiseGenerator cng_;
    residual_echo_estimator::ResidualEchoEstimator residual_echo_;
    std::vector<CaptureScratch> scratch_;
    std::vector<PowerSpectrum> y2_, e2_, r2_, r2u_, s2_;
    std::vector<FftData> lower_noise_, upper_noise_;
    // The outer index flattens band and channel: 3 bands and 2 channels need (3 - 1) x 2 = 4
    // entries, a single band none. Holding one block keeps the upper bands in step with the late
    // lower band.
    std::vector<std::vector<float>> upper_band_memory_;  // (band - 1) x channel, 64 each
    // Starts at zero, so before the first processed block the accessor does not show a real gain.
    PowerSpectrum last_gain_{};
    std::uint64_t block_counter_ = 0;
    std::int32_t gain_change_hangover_ = 0;
    bool refined_output_last_selected_ = true;
};

}  // namespace echowell_aec3::echo_remover
