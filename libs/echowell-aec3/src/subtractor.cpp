/*
 * Predicts the echo in each capture channel with two adaptive filters, refined and coarse, and
 * subtracts it to obtain two error signals. process runs both filters, measures the results,
 * rescales the refined filter if its error is far too large, and then adapts both. When the coarse
 * filter does worse five blocks running, it is overwritten with the refined one. refined_ir_ and
 * refined_h2_ hold the refined filter's impulse response and per-partition power, and the latter
 * feeds the next block's refined gain. Delay changes and the end of the start phase are handled by
 * separate methods that shift, resize or retune the filters between blocks.
 */
#include "echowell_aec3/subtractor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace echowell_aec3::subtractor {
namespace {

using echo_path_change::EchoPathChange;

// 64-point Hann window, zero at both ends.
const std::array<float, kBlockSize>& hann64() {
    // Built once on the first call, with thread-safe initialisation guaranteed by the language.
    // Dividing by 63 makes the last sample a full turn, which is what brings it back to zero.
    static const std::array<float, kBlockSize> w = [] {
        std::array<float, kBlockSize> t{};
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            t[n] = static_cast<float>(0.5 -
                                      0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 63.0));
        }
        return t;
    }();
    return w;
}

// Puts the windowed error in the second half of a zeroed frame, the same half from which
// prediction_error takes its echo samples, so error and prediction line up in time.
void windowed_error_spectrum(std::span<const float, kBlockSize> e, FftData& out) {
    const auto& w = hann64();
    std::array<float, kFftLength> frame{};
    for (std::size_t n = 0; n < kBlockSize; ++n) frame[kBlockSize + n] = e[n] * w[n];
    fft_forward(frame, out);
}

}  // namespace

// Uses only the second half of the inverse transform, as in overlap-save filtering, where the
// first half is spoilt by circular wrap-around. A transform value of 32000 becomes an echo of 500,
// and a capture sample of 1500 then leaves an error of 1000. The error is not limited here;
// process clamps it at its very end.
void prediction_error(const FftData& s, std::span<const float, kBlockSize> y, std::span<float, kBlockSize> e,
                      std::span<float, kBlockSize> echo) {
    std::array<float, kFftLength> t;
    fft_inverse(s, t);
    constexpr float kScale = 1.0f / 64.0f;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        echo[n] = kScale * t[kBlockSize + n];
        e[n] = y[n] - echo[n];
    }
}

// Gathers energies over kBlocksPerEvaluation blocks and only then touches the estimate. The sums
// restart after each evaluation, even when the capture was too quiet to be used.
void Subtractor::MisadjustmentWatcher::update(const subtractor_output::SubtractorOutput& output) {
    error_energy += output.refined_error_energy;
    capture_energy += output.capture_energy;
    if (++blocks < kBlocksPerEvaluation) return;
    // Corresponds to an RMS level of 200 per sample over 64-sample blocks; below it the ratio
    // would say little, so both estimate and hold stay as they are.
    if (capture_energy > kBlocksPerEvaluation * 200.0f * 200.0f * 64.0f) {
        const float ratio = error_energy / capture_energy;
        // A very loud error opens a window in which the estimate may rise: this evaluation and the
        // next three, as hold counts 4, 3, 2, 1.
        if (error_energy > kBlocksPerEvaluation * 7500.0f * 7500.0f * 64.0f) {
            hold = 4;
        } else {
            hold = std::max(0, hold - 1);
        }
        // A lower ratio is followed at any time, a higher one only while hold is positive.
        // Starting from 0 with hold at 4, a ratio of 20 moves the estimate to 2.
        if (ratio < inverse_misadjustment || hold > 0)
            inverse_misadjustment += 0.1f * (ratio - inverse_misadjustment);
    }
    blocks = 0;
    error_energy = 0.0f;
    capture_energy = 0.0f;
}

// The square root turns an energy ratio into an amplitude factor, so an estimate of 16 gives 0.5.
// After reset the estimate is 0 and the result would be infinite, which is why process asks
// is_adjustment_needed first.
float Subtractor::MisadjustmentWatcher::scale() const { return 2.0f / std::sqrt(inverse_misadjustment); }

void Subtractor::MisadjustmentWatcher::reset() {
    blocks = 0;
    error_energy = 0.0f;
    capture_energy = 0.0f;
    inverse_misadjustment = 0.0f;
    hold = 0;
}

Subtractor::Subtractor(echowell_simd::SimdBackend backend, const config::EchoCanceller3Config& config,
                       std::size_t render_channels, std::size_t capture_channels)
    : config_(config),
      capture_channels_(capture_channels),
      backend_(backend),
      watchers_(capture_channels),
      poor_coarse_counter_(capture_channels, 0),
      coarse_reset_hold_(capture_channels, 0),
      refined_h2_(capture_channels),
      refined_ir_(capture_channels) {
    // Storage covers the longer of the two refined configurations, because the filter runs at both
    // lengths over its life.
    const std::size_t max_refined =
        std::max(config.filter_refined.blocks, config.filter_refined_start.blocks);
    for (std::size_t ch = 0; ch < capture_channels; ++ch) {
        refined_.emplace_back(backend, config.filter_refined.blocks, config.filter_refined_start.blocks,
                              config.filter_ramp_blocks, render_channels);
        coarse_.emplace_back(backend, config.filter_coarse.blocks, config.filter_coarse_start.blocks,
                             config.filter_ramp_blocks, render_channels);
        refined_gain_.emplace_back(config.filter_refined_start, config.filter_ramp_blocks);
        coarse_gain_.emplace_back(config.filter_coarse_start, config.filter_ramp_blocks);
        refined_h2_[ch].assign(max_refined, PowerSpectrum{});
        refined_ir_[ch].assign(kBlockSize * max_refined, 0.0f);
    }
}

// A delay change returns filters and gains to their start settings at once, so exit_initial_state
// has to run again before the full settings apply. A pure gain change resets only the refined
// gains and leaves the filters and the coarse gains alone.
void Subtractor::handle_echo_path_change(const EchoPathChange& change) {
    if (change.delay_change != EchoPathChange::DelayAdjustment::None) {
        for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
            // The echo path did not change with the alignment: the filters
            // follow it at once instead of finding it again.
            refined_[ch].shift_partitions(change.delay_shift_blocks);
            coarse_[ch].shift_partitions(change.delay_shift_blocks);
            refined_[ch].clear_tail();
            coarse_[ch].clear_tail();
            refined_gain_[ch].reset_for_echo_path_change(change);
            coarse_gain_[ch].reset_for_echo_path_change();
            refined_gain_[ch].apply_settings_now(config_.filter_refined_start);
            coarse_gain_[ch].apply_settings_now(config_.filter_coarse_start);
            refined_[ch].resize_now(config_.filter_refined_start.blocks);
            coarse_[ch].resize_now(config_.filter_coarse_start.blocks);
        }
    }
    if (change.gain_change) {
        for (auto& gain : refined_gain_) gain.reset_for_echo_path_change(change);
    }
}

// Moves the filters by whole partitions without resetting gains or lengths, unlike
// handle_echo_path_change.
void Subtractor::follow_realignment(int blocks) {
    for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
        refined_[ch].shift_partitions(blocks);
        coarse_[ch].shift_partitions(blocks);
        // The response takes the opposite sign from the partitions: blocks = 2 becomes a shift of
        // -128 samples.
        adaptive_fir_filter::shift_response(refined_ir_[ch], -blocks * static_cast<int>(kBlockSize));
        refined_[ch].compute_frequency_response(refined_h2_[ch]);
    }
}

void Subtractor::shift_filters(std::size_t ch, int samples) {
    refined_[ch].shift_taps(samples);
    coarse_[ch].shift_taps(samples);
    adaptive_fir_filter::shift_response(refined_ir_[ch], samples);
    // Has to be refreshed here because process reads this power for the refined gain before it
    // recomputes it.
    refined_[ch].compute_frequency_response(refined_h2_[ch]);
}

// Uses the ramped variants, in contrast to the immediate ones applied on a delay change.
void Subtractor::exit_initial_state() {
    for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
        refined_gain_[ch].apply_settings_ramped(config_.filter_refined);
        coarse_gain_[ch].apply_settings_ramped(config_.filter_coarse);
        refined_[ch].resize_ramped(config_.filter_refined.blocks);
        coarse_[ch].resize_ramped(config_.filter_coarse.blocks);
    }
}

void Subtractor::process(const render_buffer::RenderBuffer& render, const block::Block& capture,
                         const render_signal_analyzer::RenderSignalAnalyzer& analyzer, bool capture_saturated,
                         std::span<subtractor_output::SubtractorOutput> outputs) {
    // Render power over each filter's length; one sum when the lengths agree.
    const std::size_t refined_size = refined_[0].size_partitions();
    // Channel 0 can speak for all channels because this class resizes them together to the same
    // lengths.
    const std::size_t coarse_size = coarse_[0].size_partitions();
    PowerSpectrum x2_refined;
    PowerSpectrum x2_coarse;
    // Each branch passes the shorter length and its output first, so the last one swaps sizes and
    // destinations together.
    if (refined_size == coarse_size) {
        render.spectral_sums(refined_size, refined_size, x2_refined, x2_coarse);
    } else if (refined_size < coarse_size) {
        render.spectral_sums(refined_size, coarse_size, x2_refined, x2_coarse);
    } else {
        render.spectral_sums(coarse_size, refined_size, x2_coarse, x2_refined);
    }

    FftData s;
    FftData g;
    FftData coarse_error_spectrum;
    for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
        const auto y = capture.view(0, ch);
        subtractor_output::SubtractorOutput& out = outputs[ch];

        refined_[ch].filter(render, s);
        prediction_error(s, y, out.refined_error, out.refined_echo);
        coarse_[ch].filter(render, s);
        prediction_error(s, y, out.coarse_error, out.coarse_echo);
        out.compute_metrics(y);

        MisadjustmentWatcher& watcher = watchers_[ch];
        // Must follow compute_metrics, since the watcher reads the energies stored there.
        watcher.update(out);
        bool adjusted = false;
        if (watcher.is_adjustment_needed()) {
            const float scale = watcher.scale();
            refined_[ch].scale_filter(scale);
            // The stored response takes the same factor as the filter, or the two would drift
            // apart.
            for (float& v : refined_ir_[ch]) v *= scale;
            // The prediction is linear in the filter, so scaling it gives the corrected echo
            // without filtering again; the error is then rebuilt from the capture.
            for (std::size_t n = 0; n < kBlockSize; ++n) {
                out.refined_echo[n] *= scale;
                out.refined_error[n] = y[n] - out.refined_echo[n];
            }
            watcher.reset();
            adjusted = true;
        }

        windowed_error_spectrum(out.refined_error, out.refined_error_spectrum);
        windowed_error_spectrum(out.coarse_error, coarse_error_spectrum);
        coarse_error_spectrum.power(backend_, out.coarse_error_power);
        out.refined_error_spectrum.power(backend_, out.refined_error_power);

        // A block that has just been rescaled takes no gradient step, because its correction was
        // already made.
        if (adjusted) {
            g.clear();
        } else {
            // Sums the partition powers left by the previous refresh into one echo path gain per
            // bin.
            PowerSpectrum erl{};
            for (const PowerSpectrum& h2 : refined_h2_[ch]) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) erl[k] += h2[k];
            }
            refined_gain_[ch].compute(x2_refined, analyzer, out, erl, refined_[ch].size_partitions(),
                                      capture_saturated, coarse_reset_hold_[ch] > 0, g);
        }
        refined_[ch].adapt_with_impulse_response(render, g, refined_ir_[ch]);
        refined_[ch].compute_frequency_response(refined_h2_[ch]);

        // A tie counts in favour of the coarse filter and clears its counter.
        if (out.refined_error_energy < out.coarse_error_energy) {
            ++poor_coarse_counter_[ch];
        } else {
            poor_coarse_counter_[ch] = 0;
        }
        // On the fifth loss in a row the coarse filter takes over the refined weights, adapted
        // just above. Its gain is then computed from the refined error, since the coarse error
        // belongs to the discarded weights. The hold set here is passed to the refined gain as a
        // flag until it has counted down.
        if (poor_coarse_counter_[ch] >= 5) {
            poor_coarse_counter_[ch] = 0;
            coarse_[ch].set_filter(refined_[ch].size_partitions(), refined_[ch].partitions());
            coarse_gain_[ch].compute(x2_coarse, analyzer, out.refined_error_spectrum,
                                     coarse_[ch].size_partitions(), capture_saturated, g);
            coarse_reset_hold_[ch] = config_.coarse_reset_hold_blocks;
        } else {
            coarse_gain_[ch].compute(x2_coarse, analyzer, coarse_error_spectrum,
                                     coarse_[ch].size_partitions(), capture_saturated, g);
            coarse_reset_hold_[ch] = std::max(0, coarse_reset_hold_[ch] - 1);
        }
        coarse_[ch].adapt(render, g);

        // Limits the output to the 16-bit range last, so the spectra and the adaptation work from
        // the unclipped error.
        for (float& v : out.refined_error) v = std::min(std::max(v, -32768.0f), 32767.0f);
    }
}

}  // namespace echowell_aec3::subtractor
