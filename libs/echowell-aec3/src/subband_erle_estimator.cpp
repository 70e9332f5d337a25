/*
 * Estimates, for each capture channel and bin, how far the echo is reduced, as the ratio of
 * capture power to error power. update sums both powers over a batch of converged blocks, and a
 * full batch pulls the smoothed estimates towards its ratio. With onset detection on, the
 * compensated estimate also sinks back towards the onset level when no usable batch has arrived
 * for a while.
 */
#include "echowell_aec3/subband_erle_estimator.hpp"

#include <algorithm>

#include "echowell_aec3/erle_constants.hpp"

namespace echowell_aec3::subband_erle_estimator {
namespace {
using erle_constants::kBlocksToAccumulate;
using erle_constants::kX2BandEnergyThreshold;
constexpr std::int32_t kOnsetHoldBlocks = 250;
constexpr std::int32_t kOnsetDecayStartBlocks = 150;
constexpr float kMaxUnboundedErle = 100000.0f;
}  // namespace

SubbandErleEstimator::SubbandErleEstimator(const config::EchoCanceller3Config& config,
                                           std::size_t capture_channels)
    : use_onset_detection_(config.erle_onset_detection),
      min_erle_(config.erle_min),
      accumulated_(capture_channels),
      erle_(capture_channels),
      erle_onset_compensated_(capture_channels),
      erle_unbounded_(capture_channels),
      erle_during_onsets_(capture_channels),
      coming_onset_(capture_channels),
      hold_counters_(capture_channels) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
        max_erle_[k] = k < 32 ? config.erle_max_low : config.erle_max_high;
    reset();
}

// Puts the estimates at their lower bound and marks each bin as awaiting an onset. update never
// writes erle_during_onsets_, so the value set here is the level its decay aims for.
void SubbandErleEstimator::reset() {
    for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
        erle_[ch].fill(min_erle_);
        erle_onset_compensated_[ch].fill(min_erle_);
        erle_unbounded_[ch].fill(min_erle_);
        erle_during_onsets_[ch].fill(min_erle_);
        coming_onset_[ch].fill(true);
        hold_counters_[ch].fill(0);
        accumulated_[ch] = AccumulatedSpectra{};
    }
}

void SubbandErleEstimator::update(const PowerSpectrum& x2, std::span<const PowerSpectrum> y2,
                                  std::span<const PowerSpectrum> e2, std::span<const bool> converged) {
    for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
        // An unconverged channel keeps its partly filled batch and resumes it later.
        if (!converged[ch]) continue;
        AccumulatedSpectra& a = accumulated_[ch];
        // A full batch is cleared on the next converged block, not on completion; without this the
        // count would pass the limit and no further batch would complete.
        if (a.blocks == kBlocksToAccumulate) a = AccumulatedSpectra{};
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            a.y2[k] += y2[ch][k];
            a.e2[k] += e2[ch][k];
            // One weak render block marks the bin for the whole batch.
            a.low_render[k] = a.low_render[k] || x2[k] < kX2BandEnergyThreshold;
        }
        ++a.blocks;
        if (a.blocks != kBlocksToAccumulate) continue;

        for (std::size_t k = 1; k < 64; ++k) {
            // Avoids dividing by zero, and the negated form also rejects NaN.
            if (!(a.e2[k] > 0.0f)) continue;
            const float fresh = a.y2[k] / a.e2[k];
            if (use_onset_detection_ && !a.low_render[k]) {
                coming_onset_[ch][k] = false;
                hold_counters_[ch][k] = kOnsetHoldBlocks;
            }
            // Moves 5% of the way up or 10% down, and not down at all after weak render. From 2, a
            // ratio of 4 gives 2.1 and a ratio of 1 gives 1.9, before clamping.
            auto follow = [&](float& value, float hi) {
                const float alpha = fresh >= value ? 0.05f : (a.low_render[k] ? 0.0f : 0.1f);
                value = std::clamp(value + alpha * (fresh - value), min_erle_, hi);
            };
            follow(erle_[ch][k], max_erle_[k]);
            if (use_onset_detection_) follow(erle_onset_compensated_[ch][k], max_erle_[k]);
            follow(erle_unbounded_[ch][k], kMaxUnboundedErle);
        }
    }

    if (use_onset_detection_) {
        for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
            for (std::size_t k = 1; k < 64; ++k) {
                std::int32_t& hold = hold_counters_[ch][k];
                // Runs on every update, converged or not. A counter set to 250 reaches 150 on the
                // hundredth decrement, and from there the estimate loses 3% per call until it
                // meets the onset level.
                --hold;
                if (hold <= kOnsetDecayStartBlocks) {
                    float& compensated = erle_onset_compensated_[ch][k];
                    if (compensated > erle_during_onsets_[ch][k]) {
                        compensated = std::max(erle_during_onsets_[ch][k], 0.97f * compensated);
                    }
                    if (hold <= 0) {
                        coming_onset_[ch][k] = true;
                        hold = 0;
                    }
                }
            }
        }
    }

    for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
        // The loops above cover bins 1 to 63, so the end bins take their neighbour's value.
        for (auto* s : {&erle_[ch], &erle_onset_compensated_[ch], &erle_unbounded_[ch]}) {
            (*s)[0] = (*s)[1];
            (*s)[64] = (*s)[63];
        }
    }
}

}  // namespace echowell_aec3::subband_erle_estimator
