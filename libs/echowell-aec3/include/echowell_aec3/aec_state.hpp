// The echo remover's running judgement of the echo situation: how far the
// linear filters can be trusted, where the direct path lies, whether render
// is active, whether capture or echo saturate, the initial phase, transparent
// mode, and the ERLE, ERL and reverb estimates the later stages read.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "echowell_aec3/config.hpp"
#include "echowell_aec3/echo_path_change.hpp"
#include "echowell_aec3/echo_path_delay.hpp"
#include "echowell_aec3/erl_estimator.hpp"
#include "echowell_aec3/erle_estimator.hpp"
#include "echowell_aec3/filter_analyzer.hpp"
#include "echowell_aec3/render_buffer.hpp"
#include "echowell_aec3/reverb_model_estimator.hpp"
#include "echowell_aec3/stationarity_estimator.hpp"
#include "echowell_aec3/subtractor_output.hpp"
#include "echowell_aec3/transparent_mode.hpp"

namespace echowell_aec3::aec_state {

// A fixed-size run of flags that can be viewed as a span of bool.
class Flags {
public:
    explicit Flags(std::size_t n) : size_(n), data_(std::make_unique<bool[]>(n)) {}
    bool& operator[](std::size_t i) { return data_[i]; }
    bool operator[](std::size_t i) const { return data_[i]; }
    std::span<const bool> view() const { return {data_.get(), size_}; }
    void fill(bool v) { std::fill(data_.get(), data_.get() + size_, v); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<bool[]> data_;
};

class AecState {
public:
    AecState(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    void update_capture_saturation(bool saturated) { capture_saturated_ = saturated; }
    void handle_echo_path_change(const echo_path_change::EchoPathChange& change);

    void update(const std::optional<echo_path_delay::EchoPathDelay>& delay_estimate,
                const std::vector<std::vector<PowerSpectrum>>& frequency_responses,
                const std::vector<std::vector<float>>& impulse_responses,
                const render_buffer::RenderBuffer& render, std::span<const PowerSpectrum> e2,
                std::span<const PowerSpectrum> y2,
                std::span<const subtractor_output::SubtractorOutput> outputs);

    bool usable_linear_estimate() const { return usable_linear_estimate_ && config_.use_linear_output; }
    int min_direct_path_filter_delay() const { return min_filter_delay_; }
    const std::vector<int>& filter_delays_blocks() const { return filter_delays_; }
    bool saturated_capture() const { return capture_saturated_; }
    bool saturated_echo() const { return echo_saturated_; }
    bool initial_state() const { return initial_state_; }
    bool transition_triggered() const { return transition_triggered_; }
    bool transparent_mode_active() const { return transparent_ && transparent_->active(); }
    bool any_filter_converged() const;
    // The linear estimate is in use and the filters have not missed the echo
    // of a strong capture for long: it lies within their reach.
    bool linear_filter_holds_echo() const;

    const std::vector<PowerSpectrum>& erle(bool onset_compensated) const {
        return erle_.erle(onset_compensated);
    }
    const std::vector<PowerSpectrum>& erle_unbounded() const { return erle_.erle_unbounded(); }
    bool erle_uses_onset_detection() const { return erle_.uses_onset_detection(); }
    float fullband_erle_log2() const { return erle_.fullband_erle_log2(); }
    const erl_estimator::ErlEstimator& erl_estimator() const { return erl_; }
    float erl_time_domain() const { return erl_.erl_time_domain(); }
    float reverb_decay(bool mild) const { return reverb_model_.reverb_decay(mild); }
    bool reverb_decay_adaptive() const { return reverb_model_.adaptive_decay(); }
    const PowerSpectrum& reverb_frequency_response() const {
        return reverb_model_.reverb_frequency_response();
    }
    std::size_t filter_length_blocks() const { return analyzer_.filter_length_blocks(); }
    bool is_band_stationary(std::size_t band) const { return stationarity_.is_band_stationary(band); }
    // 0 for stationary render bands once the filter had time to converge.
    void residual_echo_scaling(PowerSpectrum& scaling) const;

private:
    void full_reset();
    void update_echo_audibility(const render_buffer::RenderBuffer& render);

    config::EchoCanceller3Config config_;
    filter_analyzer::FilterAnalyzer analyzer_;
    erle_estimator::ErleEstimator erle_;
    erl_estimator::ErlEstimator erl_;
    reverb_model_estimator::ReverbModelEstimator reverb_model_;
    stationarity_estimator::StationarityEstimator stationarity_;
    std::optional<std::size_t> audibility_spectrum_write_;
    std::size_t audibility_block_write_ = 0;
    bool non_zero_render_seen_ = false;
    std::unique_ptr<transparent_mode::TransparentMode> transparent_;

    Flags filter_converged_;
    std::vector<int> filter_delays_;
    int min_filter_delay_ = 0;
    std::optional<echo_path_delay::EchoPathDelay> known_delay_;
    int delay_headroom_blocks_;

    std::uint64_t active_render_blocks_ = 0;
    std::uint64_t strong_not_saturated_render_blocks_ = 0;
    PowerSpectrum average_render_reverb_{};
    PowerSpectrum x2_with_reverb_{};
    bool capture_saturated_ = false;
    bool echo_saturated_ = false;

    std::uint64_t initial_state_blocks_ = 0;
    bool initial_state_ = true;
    bool transition_triggered_ = false;

    std::uint64_t filter_update_blocks_since_reset_ = 0;
    std::uint64_t filter_update_blocks_since_start_ = 0;
    bool convergence_seen_ = false;
    bool usable_linear_estimate_ = false;
    std::uint32_t echo_missed_blocks_ =
        0;  // blocks since a filter converged whose strong capture every filter missed
    Flags usable_per_channel_;
    bool stationary_block_ = false;
};

}  // namespace echowell_aec3::aec_state
