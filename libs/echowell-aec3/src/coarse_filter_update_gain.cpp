/*
 * Computes the coarse filter's update gain, a step size per frequency bin divided by the render
 * power and multiplied by the error spectrum. Adaptation is withheld after a path change, during
 * saturation and after poor excitation. Settings can change at once or by a ramp that advances
 * with each call to compute.
 */
#include "echowell_aec3/coarse_filter_update_gain.hpp"

#include "echowell_aec3/filter_gain_mask.hpp"

namespace echowell_aec3::coarse_filter_update_gain {

CoarseFilterUpdateGain::CoarseFilterUpdateGain(const config::CoarseFilterSettings& settings,
                                               std::size_t ramp_blocks)
    : current_(settings),
      target_(settings),
      old_(settings),
      ramp_blocks_(static_cast<std::int32_t>(ramp_blocks)),
      one_by_ramp_blocks_(ramp_blocks > 0 ? 1.0f / static_cast<float>(ramp_blocks) : 0.0f) {}

void CoarseFilterUpdateGain::apply_settings_now(const config::CoarseFilterSettings& s) {
    current_ = target_ = old_ = s;
    ramp_remaining_ = 0;
}

// The ramp starts from the values now in force, so a change during an earlier ramp causes no jump.
void CoarseFilterUpdateGain::apply_settings_ramped(const config::CoarseFilterSettings& s) {
    old_ = current_;
    target_ = s;
    ramp_remaining_ = ramp_blocks_;
}

// Zeroed counters hold the gain at zero while the filter's partitions fill again. Settings and any
// running ramp are kept.
void CoarseFilterUpdateGain::reset_for_echo_path_change() {
    poor_excitation_counter_ = 0;
    call_counter_ = 0;
}

void CoarseFilterUpdateGain::compute(const PowerSpectrum& x2,
                                     const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                                     const FftData& error, std::size_t size_partitions,
                                     bool saturated_capture, FftData& gain) {
    ++call_counter_;
    if (ramp_remaining_ > 0) {
        if (--ramp_remaining_ == 0) {
            current_ = old_ = target_;
        } else {
            // With a ramp of 4 blocks the old settings weigh 0.75, 0.5 and 0.25, and the fourth
            // call sets the target exactly, without rounding residue.
            const float f = static_cast<float>(ramp_remaining_) * one_by_ramp_blocks_;
            current_.step_size = f * old_.step_size + (1.0f - f) * target_.step_size;
            current_.power_gate = f * old_.power_gate + (1.0f - f) * target_.power_gate;
        }
    }
    poor_excitation_counter_ = analyzer.poor_signal_excitation() ? 1 : poor_excitation_counter_ + 1;

    // With 12 partitions, the 13th call after a reset is the first that may adapt, and a poorly
    // excited block stops adaptation until the counter is back at 12.
    if (call_counter_ <= size_partitions || saturated_capture || poor_excitation_counter_ < size_partitions) {
        gain.clear();
        return;
    }
    PowerSpectrum mu;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // Bins at or below the gate get no step, as dividing by a tiny power would make the gain
        // explode.
        mu[k] = x2[k] > current_.power_gate ? current_.step_size / x2[k] : 0.0f;
    }
    filter_gain_mask::mask_narrow_bands(analyzer.narrow_band_counters(), mu);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        gain.re[k] = mu[k] * error.re[k];
        gain.im[k] = mu[k] * error.im[k];
    }
}

}  // namespace echowell_aec3::coarse_filter_update_gain
