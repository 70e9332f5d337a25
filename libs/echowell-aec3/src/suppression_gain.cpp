/*
 * Works out one set of per-bin suppression gains shared by all capture channels, plus a single
 * factor for the upper bands. get_gain lets the detector choose between two parameter sets,
 * discounts residual echo that is barely audible, limits the change from the previous block and
 * keeps the lowest gain over the channels. These steps work on power gains, and the caller
 * receives their square roots. Gains, spectra and render power carry over between calls, so blocks
 * must be processed in order. The upper-band factor comes last because it reads the finished
 * gains.
 */
#include "echowell_aec3/suppression_gain.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::suppression_gain {
namespace {
constexpr float kLowNoiseRenderLimit = 50.0f * 50.0f * 64.0f;
}  // namespace

SuppressionGain::GainParameters SuppressionGain::make_parameters(const config::SuppressionTuning& t,
                                                                 int lf_last_band, int hf_first_band) {
    GainParameters p;
    p.max_increase = t.max_increase;
    p.max_decrease_low = t.max_decrease_low;
    for (int k = 0; k < static_cast<int>(kFftLengthBy2Plus1); ++k) {
        float a = 0.0f;
        if (k <= lf_last_band) {
            a = 0.0f;
        } else if (k >= hf_first_band) {
            a = 1.0f;
        } else {
            // Blends linearly from the low to the high mask: with limits 5 and 8, bin 6 gets a
            // weight of 1/3. This branch is reached only strictly between the limits, so the
            // divisor is at least 2.
            a = static_cast<float>(k - lf_last_band) / static_cast<float>(hf_first_band - lf_last_band);
        }
        p.enr_pass[k] = (1.0f - a) * t.mask_low.enr_pass + a * t.mask_high.enr_pass;
        p.enr_suppress[k] = (1.0f - a) * t.mask_low.enr_suppress + a * t.mask_high.enr_suppress;
        p.emr_pass[k] = (1.0f - a) * t.mask_low.emr_pass + a * t.mask_high.emr_pass;
    }
    return p;
}

SuppressionGain::SuppressionGain(const config::EchoCanceller3Config& config, std::size_t capture_channels)
    : config_(config),
      detector_(config, capture_channels),
      last_nearend_(capture_channels, PowerSpectrum{}),
      last_echo_(capture_channels, PowerSpectrum{}),
      nearend_smoothers_(capture_channels,
                         moving_average::MovingAverage(kFftLengthBy2Plus1, config.nearend_average_blocks)) {
    last_gain_.fill(1.0f);
    configure(config);
}

void SuppressionGain::configure(const config::EchoCanceller3Config& config) {
    nearend_params_ = make_parameters(config.tuning_nearend, config.lf_last_band, config.hf_first_band);
    normal_params_ = make_parameters(config.tuning_normal, config.lf_last_band, config.hf_first_band);
}

// Needs at least one render channel. The average is updated only by blocks that pass, so loud
// render cannot raise it. With an average of 1000, a sample of 60 squares to 3600, exceeds 3000
// and fails the block.
bool SuppressionGain::low_noise_render(const block::Block& render) {
    float sum = 0.0f;
    float peak = 0.0f;
    for (std::size_t c = 0; c < render.channels(); ++c) {
        for (float v : render.view(0, c)) {
            sum += v * v;
            peak = std::max(peak, v * v);
        }
    }
    sum /= static_cast<float>(render.channels());
    const bool low_noise =
        average_render_power_ < kLowNoiseRenderLimit && peak < 3.0f * average_render_power_;
    if (low_noise) average_render_power_ = 0.9f * average_render_power_ + 0.1f * sum;
    return low_noise;
}

void SuppressionGain::get_gain(const config::EchoCanceller3Config& config, bool reconfigure,
                               std::span<const PowerSpectrum> nearend, std::span<const PowerSpectrum> echo,
                               std::span<const PowerSpectrum> residual_echo,
                               std::span<const PowerSpectrum> residual_echo_unbounded,
                               std::span<const PowerSpectrum> comfort_noise,
                               const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                               const aec_state::AecState& state, const block::Block& render, bool clock_drift,
                               float& high_bands_gain, PowerSpectrum& out) {
    if (reconfigure) {
        config_ = config;
        configure(config);
        // New smoothers start without history, while last_gain_ survives, so the limits on gain
        // changes still hold across a reconfiguration.
        for (auto& s : nearend_smoothers_) {
            s = moving_average::MovingAverage(kFftLengthBy2Plus1, config.nearend_average_blocks);
        }
        detector_.set_config(config);
    }

    detector_.update(
        nearend, config_.dominant_nearend.unbounded_echo_spectrum ? residual_echo_unbounded : residual_echo,
        comfort_noise, initial_state_);
    const bool dominant_nearend = detector_.is_nearend_state();
    const GainParameters& params = dominant_nearend ? nearend_params_ : normal_params_;

    const bool low_noise = low_noise_render(render);

    PowerSpectrum gain;
    gain.fill(1.0f);
    PowerSpectrum max_gain;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // A gain of 0.1 with max_increase 2 may reach 0.2. The floor lets a gain that fell to 0
        // recover, which multiplication alone could not do.
        max_gain[k] =
            std::min(std::max(last_gain_[k] * params.max_increase, config_.first_increase_floor), 1.0f);
    }

    const float floor = config_.audibility_floor_power;
    const float thresholds[3] = {floor * config_.audibility_threshold_low,
                                 floor * config_.audibility_threshold_mid,
                                 floor * config_.audibility_threshold_high};
    for (std::size_t ch = 0; ch < nearend.size(); ++ch) {
        PowerSpectrum n;
        nearend_smoothers_[ch].average(nearend[ch], n);

        PowerSpectrum w;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            const float t = thresholds[k < 3 ? 0 : (k < 7 ? 1 : 2)];
            const float r = residual_echo[ch][k];
            if (r < t) {
                // Fades out echo between the threshold and the floor. With floor 1, threshold 5
                // and r = 3, x is 0.5 and the weighted echo 2.25; at or below the floor it is 0.
                // The threshold factors must exceed 1 to keep the divisor positive.
                const float x = (t - r) / (t - floor);
                w[k] = r * std::max(0.0f, 1.0f - x * x);
            } else {
                w[k] = r;
            }
        }

        PowerSpectrum min_gain;
        // Saturated echo removes the lower bound, so the gain may drop all the way to 0.
        if (state.saturated_echo()) {
            min_gain.fill(0.0f);
        } else {
            const float p =
                low_noise ? config_.audibility_low_render_limit : config_.audibility_normal_render_limit;
            // The gain that would bring the echo down to power p: with p = 50 and w = 200 it is
            // 0.25. Echo already below p, or zero, needs no suppression and gives 1.
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
                min_gain[k] = w[k] > 0.0f ? std::min(p / w[k], 1.0f) : 1.0f;
            if (!initial_state_ || config_.lf_smoothing_initial_phase) {
                for (int k = 0;
                     k <= config_.lf_smoothing_last_band && k < static_cast<int>(kFftLengthBy2Plus1); ++k) {
                    // Slows the drop in low bins where near-end outweighed echo in the previous
                    // block, and unconditionally up to the permanent band. A last gain of 0.8 with
                    // factor 0.25 keeps at least 0.2.
                    if (last_nearend_[ch][k] > last_echo_[ch][k] ||
                        k <= config_.lf_smoothing_permanent_last_band) {
                        min_gain[k] =
                            std::min(std::max(min_gain[k], last_gain_[k] * params.max_decrease_low), 1.0f);
                    }
                }
            }
        }

        const PowerSpectrum& c = comfort_noise[0];
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            const float enr = w[k] / (n[k] + 1.0f);
            const float emr = w[k] / (c[k] + 1.0f);
            float g = 1.0f;
            // Suppression needs echo above both the near-end and the noise limit. With pass 0.2
            // and suppress 0.6, a ratio of 0.3 gives 0.75; past 0.6 the first term turns negative
            // and the noise term decides.
            if (enr > params.enr_pass[k] && emr > params.emr_pass[k]) {
                g = std::max((params.enr_suppress[k] - enr) / (params.enr_suppress[k] - params.enr_pass[k]),
                             params.emr_pass[k] / emr);
            }
            // The lower bound is applied last, so it wins if the two limits conflict.
            g = std::max(std::min(g, max_gain[k]), min_gain[k]);
            gain[k] = std::min(gain[k], g);
        }
        last_nearend_[ch] = n;
        last_echo_[ch] = w;
    }

    // Both lowest bins take the smaller of bins 1 and 2, discarding what was computed for bin 0.
    gain[0] = gain[1] = std::min(gain[1], gain[2]);

    if (!dominant_nearend || clock_drift || config_.conservative_hf) {
        const int first = config_.hf_limit_first_band;
        float m = 1.0f;
        // The lowest gain in this group of bins caps everything above its first bin. The
        // configured range must stay within the 65 bins.
        for (int k = first; k < first + config_.hf_limit_band_count; ++k) m = std::min(m, gain[k]);
        for (int k = first + 1; k <= 64; ++k) gain[k] = std::min(gain[k], m);
        gain[64] = gain[63];
        if (config_.conservative_hf) {
            float b = 0.0f;
            // The mean of these nine bins becomes the ceiling for bins 29 and up.
            for (int k = 20; k <= 28; ++k) b += gain[k];
            b /= 9.0f;
            for (int k = 29; k <= 64; ++k) gain[k] = std::min(gain[k], b);
        }
    }

    // Saved before the square root, because the limits above compare power gains: a stored 0.25
    // goes out as 0.5.
    last_gain_ = gain;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) out[k] = std::sqrt(gain[k]);
    high_bands_gain = upper_bands_gain(echo, comfort_noise, analyzer, state, render, out);
}

float SuppressionGain::upper_bands_gain(std::span<const PowerSpectrum> echo,
                                        std::span<const PowerSpectrum> comfort_noise,
                                        const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                                        const aec_state::AecState& state, const block::Block& render,
                                        const PowerSpectrum& gain) const {
    if (render.bands() == 1) return 1.0f;
    if (analyzer.narrow_peak_band() && *analyzer.narrow_peak_band() > 55) return 0.001f;
    // The smallest gain in bins 32 to 64 bounds each result from here on.
    const float g8 = *std::min_element(gain.begin() + 32, gain.end());
    if (state.saturated_echo()) return std::min(g8, 0.001f);

    float e_low = 0.0f;
    float e_high = 0.0f;
    for (std::size_t c = 0; c < render.channels(); ++c) {
        float e = 0.0f;
        for (float v : render.view(0, c)) e += v * v;
        e_low = std::max(e_low, e);
        for (std::size_t b = 1; b < render.bands(); ++b) {
            float eh = 0.0f;
            for (float v : render.view(b, c)) eh += v * v;
            e_high = std::max(e_high, eh);
        }
    }
    // Upper bands louder than the lowest one are turned down by the amplitude ratio. Energies of
    // 10000 low and 40000 high give 0.5 times the configured gain, provided the high energy
    // reaches the threshold.
    const float howling_level = std::max(e_low, 64.0f * config_.high_bands.anti_howling_threshold);
    const float h =
        e_high < howling_level ? 1.0f : config_.high_bands.anti_howling_gain * std::sqrt(e_low / e_high);

    float bound = 1.0f;
    if (!detector_.is_nearend_state()) {
        for (std::size_t ch = 0; ch < echo.size(); ++ch) {
            float echo_sum = 0.0f;
            float noise_sum = 0.0f;
            for (std::size_t k = 1; k < 16; ++k) {
                echo_sum += echo[ch][k];
                noise_sum += comfort_noise[ch][k];
            }
            // One channel with enough low-frequency echo over noise sets the bound, so the search
            // stops there.
            if (echo_sum > config_.high_bands.enr_threshold * noise_sum) {
                bound = config_.high_bands.max_gain_during_echo;
                break;
            }
        }
    }
    return std::min({g8, h, bound});
}

}  // namespace echowell_aec3::suppression_gain
