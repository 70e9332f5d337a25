/*
 * Computes the frequency-domain gain that adapts the refined filter, with a step size per bin.
 * h_error_ holds an estimate of the remaining filter error: it raises the step, shrinks as
 * adaptation proceeds and grows again through leakage scaled by erl. compute runs once per block,
 * since it also advances the settings ramp and the counters that hold the gain at zero after a
 * restart or poor excitation.
 */
#include "echowell_aec3/refined_filter_update_gain.hpp"

#include <algorithm>

#include "echowell_aec3/filter_gain_mask.hpp"

namespace echowell_aec3::refined_filter_update_gain {
namespace {
constexpr float kErrorAfterReset = 10000.0f;
constexpr std::uint64_t kPoorExcitationAfterReset = 1000;
}  // namespace

RefinedFilterUpdateGain::RefinedFilterUpdateGain(const config::RefinedFilterSettings& settings,
                                                 std::size_t ramp_blocks)
    : current_(settings),
      target_(settings),
      old_(settings),
      ramp_blocks_(static_cast<std::int32_t>(ramp_blocks)),
      one_by_ramp_blocks_(ramp_blocks > 0 ? 1.0f / static_cast<float>(ramp_blocks) : 0.0f) {
    h_error_.fill(kErrorAfterReset);
}

void RefinedFilterUpdateGain::apply_settings_now(const config::RefinedFilterSettings& s) {
    current_ = target_ = old_ = s;
    ramp_remaining_ = 0;
}

void RefinedFilterUpdateGain::apply_settings_ramped(const config::RefinedFilterSettings& s) {
    // Starts from the values now in use, so a new ramp begun during an old one causes no jump.
    old_ = current_;
    target_ = s;
    ramp_remaining_ = ramp_blocks_;
}

void RefinedFilterUpdateGain::reset_for_echo_path_change(const echo_path_change::EchoPathChange& change) {
    if (change.delay_change != echo_path_change::EchoPathChange::DelayAdjustment::None) {
        h_error_.fill(kErrorAfterReset);
    }
    if (!change.gain_change) {
        // A large count keeps earlier poor excitation from blocking the gain, leaving
        // call_counter_ to time the restart.
        poor_excitation_counter_ = kPoorExcitationAfterReset;
        call_counter_ = 0;
    }
}

void RefinedFilterUpdateGain::ramp_settings() {
    if (ramp_remaining_ <= 0) return;
    // With 4 ramp blocks the old settings weigh 0.75, 0.5 and 0.25 in the first three calls; the
    // fourth copies the target exactly.
    if (--ramp_remaining_ == 0) {
        current_ = old_ = target_;
        return;
    }
    const float f = static_cast<float>(ramp_remaining_) * one_by_ramp_blocks_;
    auto blend = [f](float a, float b) { return f * a + (1.0f - f) * b; };
    current_.leak_converged = blend(old_.leak_converged, target_.leak_converged);
    current_.leak_diverged = blend(old_.leak_diverged, target_.leak_diverged);
    current_.error_min = blend(old_.error_min, target_.error_min);
    current_.error_max = blend(old_.error_max, target_.error_max);
    current_.power_gate = blend(old_.power_gate, target_.power_gate);
}

void RefinedFilterUpdateGain::compute(const PowerSpectrum& x2,
                                      const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                                      const subtractor_output::SubtractorOutput& output,
                                      const PowerSpectrum& erl, std::size_t size_partitions,
                                      bool saturated_capture, bool disallow_leakage_diverged, FftData& gain) {
    ++call_counter_;
    ramp_settings();
    poor_excitation_counter_ = analyzer.poor_signal_excitation() ? 1 : poor_excitation_counter_ + 1;

    const PowerSpectrum& e2_refined = output.refined_error_power;
    const PowerSpectrum& e2_coarse = output.coarse_error_power;
    // With 13 partitions the first 13 calls give no gain. A poorly excited block sets its counter
    // to 1, so the gain also stays zero for the 11 blocks after it.
    if (call_counter_ <= size_partitions || poor_excitation_counter_ < size_partitions || saturated_capture) {
        gain.clear();
    } else {
        PowerSpectrum mu;
        const float p = static_cast<float>(size_partitions);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            // With h_error_ = 1, x2 = 4, p = 2 and e2 = 1, mu is 1 / (2 + 2) = 0.25, and the
            // update below halves h_error_ to 0.5. A larger error power makes the step smaller.
            mu[k] = x2[k] >= current_.power_gate
                        ? h_error_[k] / (0.5f * h_error_[k] * x2[k] + p * e2_refined[k])
                        : 0.0f;
        }
        // Applied before h_error_ is reduced, so the error estimate and the gain are based on the
        // same mu.
        filter_gain_mask::mask_narrow_bands(analyzer.narrow_band_counters(), mu);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
            h_error_[k] -= 0.5f * mu[k] * x2[k] * h_error_[k];
        const FftData& e = output.refined_error_spectrum;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            gain.re[k] = mu[k] * e.re[k];
            gain.im[k] = mu[k] * e.im[k];
        }
    }

    // Runs even when the gain is zero, so uncertainty keeps growing while adaptation pauses. A
    // refined error above the coarse one selects the diverged leak, unless that is disallowed.
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        const bool converged = disallow_leakage_diverged || e2_refined[k] <= e2_coarse[k];
        h_error_[k] += (converged ? current_.leak_converged : current_.leak_diverged) * erl[k];
        h_error_[k] = std::min(std::max(h_error_[k], current_.error_min), current_.error_max);
    }
}

}  // namespace echowell_aec3::refined_filter_update_gain
