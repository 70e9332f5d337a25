/*
 * Tracks the ratio of capture to render power per band and over the full spectrum. Lower ratios
 * pull the estimate down gradually; if none arrives for a while, it doubles per update up to a
 * ceiling. Updates need a converged channel and, for a new ratio, enough render power.
 */
#include "echowell_aec3/erl_estimator.hpp"

#include <algorithm>
#include <numeric>

#include "echowell_aec3/erle_constants.hpp"

namespace echowell_aec3::erl_estimator {
namespace {
constexpr float kMaxErl = 1000.0f;
constexpr float kMinErl = 0.01f;
constexpr std::int32_t kHoldBlocks = 1000;
using erle_constants::kX2BandEnergyThreshold;
}  // namespace

ErlEstimator::ErlEstimator(std::size_t startup_blocks) : startup_blocks_(startup_blocks) {
    // Starts at the ceiling, so measurements can only lower it at first.
    erl_.fill(kMaxErl);
}

void ErlEstimator::update(std::span<const bool> converged, std::span<const PowerSpectrum> render,
                          std::span<const PowerSpectrum> capture) {
    ++blocks_since_reset_;
    if (blocks_since_reset_ < startup_blocks_) return;
    std::size_t first = converged.size();
    for (std::size_t ch = 0; ch < converged.size(); ++ch) {
        if (converged[ch]) {
            first = ch;
            break;
        }
    }
    // Without a converged channel everything stands still, including the hold counters, so silence
    // in adaptation does not age the estimate.
    if (first == converged.size()) return;

    // Takes the strongest converged capture channel per band, and below the strongest render
    // channel, of which there must be at least one.
    PowerSpectrum y2 = capture[first];
    for (std::size_t ch = first + 1; ch < converged.size(); ++ch) {
        if (!converged[ch]) continue;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) y2[k] = std::max(y2[k], capture[ch][k]);
    }
    PowerSpectrum x2 = render[0];
    for (std::size_t c = 1; c < render.size(); ++c) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2[k] = std::max(x2[k], render[c][k]);
    }

    for (std::size_t k = 1; k < 64; ++k) {
        if (x2[k] > kX2BandEnergyThreshold) {
            const float r = y2[k] / x2[k];
            if (r < erl_[k]) {
                hold_counters_[k - 1] = kHoldBlocks;
                // Moves a tenth of the way: from 1000 with r = 10 the estimate becomes 901.
                erl_[k] += 0.1f * (r - erl_[k]);
                erl_[k] = std::max(erl_[k], kMinErl);
            }
        }
    }
    for (std::size_t k = 1; k < 64; ++k) {
        // Stops at 0: a longer count would only overflow, and 0 already means expired.
        hold_counters_[k - 1] = std::max(hold_counters_[k - 1] - 1, 0);
        if (hold_counters_[k - 1] < 1) erl_[k] = std::min(2.0f * erl_[k], kMaxErl);
    }
    // The loops skip the two outermost bands, which copy their neighbours.
    erl_[0] = erl_[1];
    erl_[64] = erl_[63];

    const float x2_sum = std::accumulate(x2.begin(), x2.end(), 0.0f);
    // The per-band threshold times 65 bands, to match the summed power.
    if (x2_sum > kX2BandEnergyThreshold * static_cast<float>(kFftLengthBy2Plus1)) {
        const float y2_sum = std::accumulate(y2.begin(), y2.end(), 0.0f);
        const float r = y2_sum / x2_sum;
        if (r < erl_time_domain_) {
            hold_counter_time_domain_ = kHoldBlocks;
            erl_time_domain_ += 0.1f * (r - erl_time_domain_);
            erl_time_domain_ = std::max(erl_time_domain_, kMinErl);
        }
    }
    hold_counter_time_domain_ = std::max(hold_counter_time_domain_ - 1, 0);
    if (hold_counter_time_domain_ < 1) erl_time_domain_ = std::min(2.0f * erl_time_domain_, kMaxErl);
}

}  // namespace echowell_aec3::erl_estimator
