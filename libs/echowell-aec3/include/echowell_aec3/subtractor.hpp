// The linear echo canceller: per capture channel a refined and a coarse
// adaptive filter predict the echo of the current block; subtracting each
// prediction gives that filter's error signal. Also watches the refined
// filter for misadjustment and restarts the coarse filter from the refined
// one when the coarse filter lags behind.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/adaptive_fir_filter.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/coarse_filter_update_gain.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/echo_path_change.hpp"
#include "echowell_aec3/refined_filter_update_gain.hpp"
#include "echowell_aec3/render_buffer.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"
#include "echowell_aec3/subtractor_output.hpp"

namespace echowell_aec3::subtractor {

// e = y - s / 64 and s / 64 from the second half of the unscaled inverse of S.
void prediction_error(const FftData& s, std::span<const float, kBlockSize> y, std::span<float, kBlockSize> e,
                      std::span<float, kBlockSize> echo);

class Subtractor {
public:
    Subtractor(echowell_simd::SimdBackend backend, const config::EchoCanceller3Config& config,
               std::size_t render_channels, std::size_t capture_channels);

    void process(const render_buffer::RenderBuffer& render, const block::Block& capture,
                 const render_signal_analyzer::RenderSignalAnalyzer& analyzer, bool capture_saturated,
                 std::span<subtractor_output::SubtractorOutput> outputs);

    void handle_echo_path_change(const echo_path_change::EchoPathChange& change);
    // The render alignment moved by `blocks` (new − old) along the same echo
    // path: the filters and their responses move with it and keep adapting as
    // they were.
    void follow_realignment(int blocks);
    void exit_initial_state();
    // Both filters of one capture channel model the echo `samples` later.
    void shift_filters(std::size_t ch, int samples);

    const std::vector<std::vector<PowerSpectrum>>& refined_frequency_responses() const { return refined_h2_; }
    const std::vector<std::vector<float>>& refined_impulse_responses() const { return refined_ir_; }
    const adaptive_fir_filter::AdaptiveFirFilter& refined_filter(std::size_t ch) const {
        return refined_[ch];
    }
    const adaptive_fir_filter::AdaptiveFirFilter& coarse_filter(std::size_t ch) const { return coarse_[ch]; }

private:
    struct MisadjustmentWatcher {
        static constexpr int kBlocksPerEvaluation = 4;
        int blocks = 0;
        float error_energy = 0.0f;
        float capture_energy = 0.0f;
        float inverse_misadjustment = 0.0f;
        int hold = 0;
        void update(const subtractor_output::SubtractorOutput& output);
        bool is_adjustment_needed() const { return inverse_misadjustment > 10.0f; }
        float scale() const;
        void reset();
    };

    config::EchoCanceller3Config config_;
    std::size_t capture_channels_;
    echowell_simd::SimdBackend backend_;
    std::vector<adaptive_fir_filter::AdaptiveFirFilter> refined_;
    std::vector<adaptive_fir_filter::AdaptiveFirFilter> coarse_;
    std::vector<refined_filter_update_gain::RefinedFilterUpdateGain> refined_gain_;
    std::vector<coarse_filter_update_gain::CoarseFilterUpdateGain> coarse_gain_;
    std::vector<MisadjustmentWatcher> watchers_;
    std::vector<std::uint64_t> poor_coarse_counter_;
    std::vector<std::int32_t> coarse_reset_hold_;
    std::vector<std::vector<PowerSpectrum>> refined_h2_;
    std::vector<std::vector<float>> refined_ir_;
};

}  // namespace echowell_aec3::subtractor
