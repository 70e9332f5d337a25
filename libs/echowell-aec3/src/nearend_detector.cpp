/*
 * Decides for each block whether near-end sound dominates, with one of two methods fixed at
 * construction. The dominant method compares near-end power with residual echo and noise at low
 * frequencies, and steadies the result with trigger and hold counters per channel. The subband
 * method compares two bands of a time-averaged near-end spectrum and has no hold. In both, one
 * channel that detects near end is enough to set nearend_state_.
 */
#include "echowell_aec3/nearend_detector.hpp"

#include <algorithm>

namespace echowell_aec3::nearend_detector {
namespace {
// The upper bin is included, and bins past the end of the spectrum are skipped.
float band_sum(const PowerSpectrum& x, std::size_t from, std::size_t to_inclusive) {
    float sum = 0.0f;
    for (std::size_t k = from; k <= to_inclusive && k < kFftLengthBy2Plus1; ++k) sum += x[k];
    return sum;
}
}  // namespace

NearendDetector::NearendDetector(const config::EchoCanceller3Config& config, std::size_t capture_channels)
    : subband_(config.use_subband_nearend),
      trigger_counters_(capture_channels, 0),
      hold_counters_(capture_channels, 0) {
    if (subband_) {
        averages_.assign(capture_channels, moving_average::MovingAverage(
                                               kFftLengthBy2Plus1, config.subband_nearend.average_blocks));
    }
    set_config(config);
}

void NearendDetector::set_config(const config::EchoCanceller3Config& config) {
    dominant_ = config.dominant_nearend;
    if (!subband_) return;
    // Must precede the assignment to bands_, which would hide the change. Rebuilding drops the
    // averaging history, so it happens only when the length differs.
    if (config.subband_nearend.average_blocks != bands_.average_blocks) {
        for (auto& a : averages_) {
            a = moving_average::MovingAverage(kFftLengthBy2Plus1, config.subband_nearend.average_blocks);
        }
    }
    bands_ = config.subband_nearend;
    // Both band edges are included, hence the + 1: bins 1 to 3 give 1/3.
    one_by_band1_ = 1.0f / static_cast<float>(bands_.band1_high - bands_.band1_low + 1);
    one_by_band2_ = 1.0f / static_cast<float>(bands_.band2_high - bands_.band2_low + 1);
}

void NearendDetector::update(std::span<const PowerSpectrum> nearend,
                             std::span<const PowerSpectrum> residual_echo,
                             std::span<const PowerSpectrum> comfort_noise, bool initial_state) {
    if (subband_) {
        update_subband(nearend, comfort_noise);
    } else {
        update_dominant(nearend, residual_echo, comfort_noise, initial_state);
    }
}

void NearendDetector::update_dominant(std::span<const PowerSpectrum> nearend,
                                      std::span<const PowerSpectrum> residual_echo,
                                      std::span<const PowerSpectrum> comfort_noise, bool initial_state) {
    nearend_state_ = false;
    for (std::size_t ch = 0; ch < trigger_counters_.size(); ++ch) {
        const float ne = band_sum(nearend[ch], 1, 15);
        const float echo = band_sum(residual_echo[ch], 1, 15);
        const float noise = band_sum(comfort_noise[ch], 1, 15);
        int& trigger = trigger_counters_[ch];
        int& hold = hold_counters_[ch];
        // Near end must stand out from both echo and noise: with enr_threshold 0.25 and ne = 100,
        // echo has to be below 25.
        if ((!initial_state || dominant_.use_in_initial_phase) && echo < dominant_.enr_threshold * ne &&
            ne > dominant_.snr_threshold * noise) {
            if (++trigger >= dominant_.trigger_blocks) {
                hold = dominant_.hold_blocks;
                // Capped so that misses count down from trigger_blocks: after a single miss, one
                // matching block is enough to renew the hold.
                trigger = dominant_.trigger_blocks;
            }
        } else {
            trigger = std::max(0, trigger - 1);
        }
        // Strong echo ends the hold at once, even if it was set just above.
        if (echo > dominant_.enr_exit_threshold * ne && echo > dominant_.snr_threshold * noise) hold = 0;
        // The state is read after this decrement, so hold_blocks = 50 keeps it true for 49 blocks,
        // counting the one that set it.
        hold = std::max(0, hold - 1);
        nearend_state_ = nearend_state_ || hold > 0;
    }
}

void NearendDetector::update_subband(std::span<const PowerSpectrum> nearend,
                                     std::span<const PowerSpectrum> comfort_noise) {
    nearend_state_ = false;
    PowerSpectrum averaged;
    for (std::size_t ch = 0; ch < averages_.size(); ++ch) {
        // Runs for each channel even after one has detected near end, as skipping it would leave a
        // gap in that channel's history.
        averages_[ch].average(nearend[ch], averaged);
        const float noise = band_sum(comfort_noise[ch], bands_.band1_low, bands_.band1_high) * one_by_band1_;
        const float p1 = band_sum(averaged, bands_.band1_low, bands_.band1_high) * one_by_band1_;
        const float p2 = band_sum(averaged, bands_.band2_low, bands_.band2_high) * one_by_band2_;
        nearend_state_ =
            nearend_state_ || (p1 < bands_.nearend_threshold * p2 && p1 > bands_.snr_threshold * noise);
    }
}

}  // namespace echowell_aec3::nearend_detector
