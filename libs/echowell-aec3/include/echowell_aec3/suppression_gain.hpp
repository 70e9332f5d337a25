// Turns the per-block spectra into the 65-bin gain of the suppression filter
// (and one gain for upper bands): the residual echo is masked by the near
// end and by the background noise, with limits on how fast the gain moves.
#pragma once
#include <array>
#include <span>
#include <vector>

#include "echowell_aec3/aec_state.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/moving_average.hpp"
#include "echowell_aec3/nearend_detector.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"

namespace echowell_aec3::suppression_gain {

class SuppressionGain {
public:
    SuppressionGain(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    // The results come back through the last two references, high_bands_gain and gain. The
    // residual echo is an input, so it must have been estimated for this block before the call.
    void get_gain(const config::EchoCanceller3Config& config, bool reconfigure,
                  std::span<const PowerSpectrum> nearend, std::span<const PowerSpectrum> echo,
                  std::span<const PowerSpectrum> residual_echo,
                  std::span<const PowerSpectrum> residual_echo_unbounded,
                  std::span<const PowerSpectrum> comfort_noise,
                  const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                  const aec_state::AecState& state, const block::Block& render, bool clock_drift,
                  float& high_bands_gain, PowerSpectrum& gain);

    // Just stores the flag; a gain already handed out is not recomputed.
    void set_initial_state(bool initial) { initial_state_ = initial; }
    // Changes only when this class updates its detector, so a value read ahead of get_gain() for a
    // block describes earlier blocks.
    bool is_dominant_nearend() const { return detector_.is_nearend_state(); }

private:
    // None of these fields has an initialiser, so a set must come from make_parameters() before it
    // is read. The three spectra hold one threshold per bin, while the two rate limits are single
    // numbers.
    struct GainParameters {
        float max_increase;
        float max_decrease_low;
        PowerSpectrum enr_pass;
        PowerSpectrum enr_suppress;
        PowerSpectrum emr_pass;
    };
    // Static, so a set depends on its arguments alone and has to be rebuilt when the tuning
    // changes.
    static GainParameters make_parameters(const config::SuppressionTuning& tuning, int lf_last_band,
                                          int hf_first_band);
    void configure(const config::EchoCanceller3Config& config);
    bool low_noise_render(const block::Block& render);
    // Const, so it cannot alter the smoothing history; it takes the lower-band gain as input,
    // which therefore has to be computed first.
    float upper_bands_gain(std::span<const PowerSpectrum> echo, std::span<const PowerSpectrum> comfort_noise,
                           const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                           const aec_state::AecState& state, const block::Block& render,
                           const PowerSpectrum& gain) const;

    // A copy held by value: edits to the caller's configuration do not reach it by themselves.
    config::EchoCanceller3Config config_;
    nearend_detector::NearendDetector detector_;
    PowerSpectrum last_gain_;
    std::vector<PowerSpectrum> last_nearend_;
    std::vector<PowerSpectrum> last_echo_;
    std::vector<moving_average::MovingAverage> nearend_smoothers_;
    // Starts at 2^30 instead of zero, so before any update the average reads as loud render and
    // not as silence.
    float average_render_power_ = 1073741824.0f;
    bool initial_state_ = true;
    // Two complete sets are kept side by side, so switching between near-end and normal tuning is
    // a choice of set and needs no rebuilding.
    GainParameters nearend_params_;
    GainParameters normal_params_;
};

}  // namespace echowell_aec3::suppression_gain
