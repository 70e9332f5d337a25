/*
 * Estimates the residual echo power per capture channel and bin, in two variants that differ only
 * in the ERLE used. With a usable linear estimate, estimate divides s2 by the ERLE; otherwise it
 * scales the render power around the direct path by a gain. Reverberation is then added from a
 * running power that both modes share, and a stationarity scaling may follow. The noise floor and
 * the reverberation power carry over between calls, so estimate is meant to run once per block.
 */
#include "echowell_aec3/residual_echo_estimator.hpp"

#include <algorithm>

namespace echowell_aec3::residual_echo_estimator {

ResidualEchoEstimator::ResidualEchoEstimator(const config::EchoCanceller3Config& config,
                                             std::size_t render_channels)
    : config_(config),
      render_channels_(render_channels),
      early_reflections_general_gain_(config.echo_gain_default),
      late_reflections_general_gain_(config.echo_gain_default) {
    noise_floor_.fill(config.min_noise_floor_power);
    // Starting the counters at the hold limit lets the floor rise from the first update, with no
    // initial wait.
    noise_floor_counters_.fill(static_cast<int>(config.noise_floor_hold_blocks));
}

// Adds the channels' power bin by bin. spectra must hold at least one channel, since the first one
// seeds the sum.
void ResidualEchoEstimator::sum_spectra(const std::vector<PowerSpectrum>& spectra, PowerSpectrum& out) {
    out = spectra[0];
    for (std::size_t c = 1; c < spectra.size(); ++c) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) out[k] += spectra[c][k];
    }
}

// Tracks the minimum render power per bin. A lower power is adopted at once, even below
// min_noise_floor_power, and restarts the hold. With a hold of 50, the next 50 updates without a
// new minimum only count, and from the 51st on the floor grows by 10 percent per update, such as
// 100, 110, 121, until the power drops below it.
void ResidualEchoEstimator::update_render_noise_floor(const render_buffer::RenderBuffer& render) {
    PowerSpectrum p;
    sum_spectra(render.spectrum(0), p);
    const int hold = static_cast<int>(config_.noise_floor_hold_blocks);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        if (p[k] < noise_floor_[k]) {
            noise_floor_[k] = p[k];
            noise_floor_counters_[k] = 0;
        } else if (noise_floor_counters_[k] >= hold) {
            noise_floor_[k] = std::max(1.1f * noise_floor_[k], config_.min_noise_floor_power);
        } else {
            ++noise_floor_counters_[k];
        }
    }
}

// Takes the per-bin maximum, not the sum, over a window of blocks around the delay, so a small
// error in the delay still catches the loudest block. The window is cut at block 0: delay 1 with
// two blocks before and one after covers offsets 0 to 2.
void ResidualEchoEstimator::echo_generating_power(const render_buffer::RenderBuffer& render, int delay,
                                                  PowerSpectrum& x2) const {
    x2.fill(0.0f);
    const long before = static_cast<long>(config_.echo_window_before_blocks);
    const long after = static_cast<long>(config_.echo_window_after_blocks);
    PowerSpectrum entry;
    for (long offset = std::max(0L, delay - before); offset <= delay + after; ++offset) {
        sum_spectra(render.spectrum(offset), entry);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2[k] = std::max(x2[k], entry[k]);
    }
}

void ResidualEchoEstimator::update_reverb(ReverbType type, const aec_state::AecState& state,
                                          const render_buffer::RenderBuffer& render, bool dominant_nearend) {
    // Reverberation is fed from the block just past what the main estimate covers: the end of the
    // filter in linear mode, the direct path in the other. Starting earlier would count the same
    // echo twice.
    const long first_partition = type == ReverbType::Linear
                                     ? static_cast<long>(state.filter_length_blocks()) + 1
                                     : static_cast<long>(state.min_direct_path_filter_delay()) + 1;
    PowerSpectrum x;
    sum_spectra(render.spectrum(first_partition), x);
    const float decay = state.reverb_decay(dominant_nearend && !state.reverb_decay_adaptive());
    // A decay of zero or NaN leaves the stored reverberation untouched instead of wiping or
    // corrupting it.
    if (!(decay > 0.0f)) return;
    if (type == ReverbType::Linear) {
        const PowerSpectrum& f = state.reverb_frequency_response();
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
            reverb_power_[k] = (reverb_power_[k] + x[k] * f[k]) * decay;
    } else {
        const float h = state.transparent_mode_active() ? late_reflections_transparent_gain_
                                                        : late_reflections_general_gain_;
        const float h2 = h * h;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
            reverb_power_[k] = (reverb_power_[k] + x[k] * h2) * decay;
    }
}

void ResidualEchoEstimator::estimate(const aec_state::AecState& state,
                                     const render_buffer::RenderBuffer& render,
                                     std::span<const PowerSpectrum> s2, std::span<const PowerSpectrum> y2,
                                     bool dominant_nearend, std::span<PowerSpectrum> r2,
                                     std::span<PowerSpectrum> r2u) {
    // Runs in both modes, so the floor is already current when the linear estimate stops being
    // usable.
    update_render_noise_floor(render);
    const std::size_t channels = r2.size();

    if (state.usable_linear_estimate()) {
        if (state.saturated_echo()) {
            // With saturated echo neither the ERLE nor the gain model is used, and y2 is taken
            // whole as the residual. Reverberation can still be added on top.
            for (std::size_t ch = 0; ch < channels; ++ch) r2[ch] = r2u[ch] = y2[ch];
        } else {
            const bool onset = state.erle_uses_onset_detection() &&
                               (!dominant_nearend || config_.erle_onset_compensation_nearend);
            const auto& erle = state.erle(onset);
            const auto& erle_u = state.erle_unbounded();
            for (std::size_t ch = 0; ch < channels; ++ch) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                    // ERLE is a power ratio, so s2 of 100 with an ERLE of 4 leaves a residual of
                    // 25.
                    r2[ch][k] = s2[ch][k] / erle[ch][k];
                    r2u[ch][k] = s2[ch][k] / erle_u[ch][k];
                }
            }
        }
        update_reverb(ReverbType::Linear, state, render, dominant_nearend);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                r2[ch][k] += reverb_power_[k];
                r2u[ch][k] += reverb_power_[k];
            }
        }
    } else {
        const bool transparent = state.transparent_mode_active();
        const float g = transparent ? early_reflections_transparent_gain_ : early_reflections_general_gain_;
        if (state.saturated_echo()) {
            for (std::size_t ch = 0; ch < channels; ++ch) r2[ch] = r2u[ch] = y2[ch];
        } else {
            PowerSpectrum x2;
            echo_generating_power(render, state.min_direct_path_filter_delay(), x2);
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                // Power under the gate is pushed down further the deeper it lies. With a gate of
                // 100 and a slope of 0.3, a power of 80 becomes 80 - 0.3 * 20 = 74, and 10 would
                // become negative and is set to 0.
                if (!config_.audibility_stationarity && config_.noise_gate_power > x2[k]) {
                    x2[k] =
                        std::max(0.0f, x2[k] - config_.noise_gate_slope * (config_.noise_gate_power - x2[k]));
                }
                // Subtracting a share of the noise floor keeps steady render noise from being
                // counted as echo.
                x2[k] = std::max(0.0f, x2[k] - config_.stationary_gate_slope * noise_floor_[k]);
            }
            for (std::size_t ch = 0; ch < channels; ++ch) {
                // The gain is squared because x2 is a power. It depends on render data alone, so
                // every capture channel gets the same values.
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) r2[ch][k] = r2u[ch][k] = g * g * x2[k];
            }
        }
        if (config_.reverb_in_nonlinear_mode && !transparent) {
            update_reverb(ReverbType::NonLinear, state, render, dominant_nearend);
            for (std::size_t ch = 0; ch < channels; ++ch) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                    r2[ch][k] += reverb_power_[k];
                    r2u[ch][k] += reverb_power_[k];
                }
            }
        }
    }

    // Applied last, so the scaling covers the reverberation as well as the direct part.
    if (config_.audibility_stationarity) {
        PowerSpectrum scaling;
        state.residual_echo_scaling(scaling);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                r2[ch][k] *= scaling[k];
                r2u[ch][k] *= scaling[k];
            }
        }
    }
}

}  // namespace echowell_aec3::residual_echo_estimator
