// The refined filter's step: normalised by an estimate of the filter error
// per bin, with a leakage driven by the echo return loss.
#pragma once
#include <cstdint>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/echo_path_change.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"
#include "echowell_aec3/subtractor_output.hpp"

namespace echowell_aec3::refined_filter_update_gain {

// Computes the refined filter's frequency-domain step while keeping a per-bin error estimate from
// block to block. Settings can switch at once or glide, so the values in force may differ from
// those last requested.
class RefinedFilterUpdateGain {
public:
    RefinedFilterUpdateGain(const config::RefinedFilterSettings& settings, std::size_t ramp_blocks);

    void compute(const PowerSpectrum& render_power,
                 const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                 const subtractor_output::SubtractorOutput& output, const PowerSpectrum& erl,
                 std::size_t size_partitions, bool saturated_capture, bool disallow_leakage_diverged,
                 FftData& gain);

    void apply_settings_now(const config::RefinedFilterSettings& settings);
    // The change is spread over later blocks, so settings() can return intermediate values until
    // the ramp ends.
    void apply_settings_ramped(const config::RefinedFilterSettings& settings);
    void reset_for_echo_path_change(const echo_path_change::EchoPathChange& change);

    const PowerSpectrum& error_estimate() const { return h_error_; }
    const config::RefinedFilterSettings& settings() const { return current_; }

private:
    void ramp_settings();

    config::RefinedFilterSettings current_;
    config::RefinedFilterSettings target_;
    config::RefinedFilterSettings old_;
    // Starts high so that a new instance does not look as if poor excitation had just occurred.
    std::uint64_t poor_excitation_counter_ = 1000;
    std::uint64_t call_counter_ = 0;
    std::int32_t ramp_blocks_;
    // Reciprocal of the ramp length: 4 blocks give 0.25 per block. A length of zero has no finite
    // reciprocal.
    float one_by_ramp_blocks_;
    PowerSpectrum h_error_;
    std::int32_t ramp_remaining_ = 0;
};

}  // namespace echowell_aec3::refined_filter_update_gain
