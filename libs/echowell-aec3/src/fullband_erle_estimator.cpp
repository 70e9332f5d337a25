/*
 * Tracks, per capture channel, how far e2 lies below y2 as a log2 power ratio, together with a
 * quality figure for it. FullBandErleEstimator::update passes block sums to the channel's
 * InstantaneousErle, which turns kBlocksToAccumulate accepted blocks into one estimate. That
 * estimate nudges the channel's smoothed value and restarts its hold counter. If estimates stop
 * arriving, the counter runs out and the instantaneous state is dropped, while the smoothed value
 * stays.
 */
#include "echowell_aec3/fullband_erle_estimator.hpp"

#include <algorithm>
#include <numeric>

#include "echowell_aec3/erle_constants.hpp"
#include "echowell_aec3/fast_log2.hpp"

namespace echowell_aec3::fullband_erle_estimator {
namespace {
using erle_constants::kBlocksToAccumulate;
using erle_constants::kX2BandEnergyThreshold;
using fast_log2::fast_log2;
constexpr int kHoldBlocks = 100;
}  // namespace

bool FullBandErleEstimator::InstantaneousErle::update(float y2_block, float e2_block) {
    e2_sum += e2_block;
    y2_sum += y2_block;
    ++blocks;
    if (blocks != kBlocksToAccumulate) return false;
    bool estimated = false;
    if (e2_sum > 0.0f) {
        const float value = fast_log2(y2_sum / e2_sum + 0.001f);
        erle_log2 = value;
        // The bounds creep towards each other by 0.0004 per estimate, so an old extreme gradually
        // loses its hold on the quality range.
        max_erle_log2 = std::max(max_erle_log2 - 0.0004f, value);
        min_erle_log2 = std::min(min_erle_log2 + 0.0004f, value);
        const float q =
            max_erle_log2 > min_erle_log2 ? (value - min_erle_log2) / (max_erle_log2 - min_erle_log2) : 0.0f;
        // A rise is taken at once, a fall is smoothed: with 0.75 stored, q = 0.25 gives 0.75 +
        // 0.07 * -0.5 = 0.715.
        quality_estimate = q > quality_estimate ? q : quality_estimate + 0.07f * (q - quality_estimate);
        estimated = true;
    }
    // Restarts even when e2_sum was zero; otherwise blocks would run past the equality test above
    // and no later estimate would come.
    blocks = 0;
    y2_sum = 0.0f;
    e2_sum = 0.0f;
    return estimated;
}

// Keeps the max and min bounds, so quality after a pause is still judged against the earlier
// range.
void FullBandErleEstimator::InstantaneousErle::reset_accumulators() {
    erle_log2.reset();
    quality_estimate = 0.0f;
    blocks = 0;
    y2_sum = 0.0f;
    e2_sum = 0.0f;
}

void FullBandErleEstimator::InstantaneousErle::reset() {
    reset_accumulators();
    // The bounds start inverted, so a first value such as 3 becomes both of them and yields q = 0.
    max_erle_log2 = -10.0f;
    min_erle_log2 = 33.0f;
}

std::optional<float> FullBandErleEstimator::InstantaneousErle::quality() const {
    if (!erle_log2) return std::nullopt;
    float q = quality_estimate;
    if (clamp_quality_to_zero) q = std::max(q, 0.0f);
    if (clamp_quality_to_one) q = std::min(q, 1.0f);
    return q;
}

FullBandErleEstimator::FullBandErleEstimator(const config::EchoCanceller3Config& config,
                                             std::size_t capture_channels)
    : min_erle_log2_(fast_log2(config.erle_min + 0.001f)),
      hold_counters_(capture_channels, 0),
      erle_log2_(capture_channels, 0.0f),
      quality_(capture_channels) {
    InstantaneousErle proto;
    proto.clamp_quality_to_zero = config.erle_quality_floor_zero;
    proto.clamp_quality_to_one = config.erle_quality_cap_one;
    instantaneous_.assign(capture_channels, proto);
    reset();
}

void FullBandErleEstimator::reset() {
    for (std::size_t ch = 0; ch < instantaneous_.size(); ++ch) {
        instantaneous_[ch].reset();
        quality_[ch] = instantaneous_[ch].quality();
        erle_log2_[ch] = min_erle_log2_;
        hold_counters_[ch] = 0;
    }
}

float FullBandErleEstimator::fullband_erle_log2() const {
    return *std::min_element(erle_log2_.begin(), erle_log2_.end());
}

void FullBandErleEstimator::update(const PowerSpectrum& x2, std::span<const PowerSpectrum> y2,
                                   std::span<const PowerSpectrum> e2, std::span<const bool> converged) {
    const float x2_sum = std::accumulate(x2.begin(), x2.end(), 0.0f);
    for (std::size_t ch = 0; ch < instantaneous_.size(); ++ch) {
        // A rejected block leaves the sums untouched, so accumulated blocks need not be adjacent,
        // but the hold counter below still runs.
        if (converged[ch] && x2_sum > kX2BandEnergyThreshold * static_cast<float>(kFftLengthBy2Plus1)) {
            const float e2_sum = std::accumulate(e2[ch].begin(), e2[ch].end(), 0.0f);
            const float y2_sum = std::accumulate(y2[ch].begin(), y2[ch].end(), 0.0f);
            if (instantaneous_[ch].update(y2_sum, e2_sum)) {
                hold_counters_[ch] = kHoldBlocks;
                erle_log2_[ch] += 0.05f * (*instantaneous_[ch].erle_log2 - erle_log2_[ch]);
                erle_log2_[ch] = std::max(erle_log2_[ch], min_erle_log2_);
            }
        }
        // Stops at -1: past 0 the count only has to stay away from 0 again.
        hold_counters_[ch] = std::max(hold_counters_[ch] - 1, -1);
        // An estimate sets 100, which is already 99 by the end of that call, so 99 further calls
        // without an estimate empty quality_.
        if (hold_counters_[ch] == 0) instantaneous_[ch].reset_accumulators();
        quality_[ch] = instantaneous_[ch].quality();
    }
}

}  // namespace echowell_aec3::fullband_erle_estimator
