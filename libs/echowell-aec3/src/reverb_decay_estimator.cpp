/*
 * Estimates how fast the tail of the adaptive filter decays per block, by fitting a line to the
 * log2 energy of its coefficients. Each accepted update analyses a single filter block; once the
 * last block is done, the next such update calls estimate_decay, which draws the result and
 * prepares another scan. A scan both feeds the fit over the region chosen by the scan before it
 * and measures the region for the one after. The early reverberation estimator tells how many
 * leading blocks to leave out of that region.
 */
#include "echowell_aec3/reverb_decay_estimator.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/fast_log2.hpp"

namespace echowell_aec3::reverb_decay_estimator {
namespace {
constexpr std::size_t kEarlyReverbMinSections = 9;
constexpr std::size_t kSectionOverlapBlocks = 5;
constexpr std::size_t kMinLateReverbBlocks = 5;
constexpr float kEarlyReverbUpperLimit = 10137.791f;
constexpr float kEarlyReverbLowerLimit = -23734.955f;

float mean_square(const std::vector<float>& h, std::size_t block) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < kBlockSize; ++k) sum += h[block * kBlockSize + k] * h[block * kBlockSize + k];
    return sum / static_cast<float>(kBlockSize);
}
}  // namespace

EarlyReverbLengthEstimator::EarlyReverbLengthEstimator(std::size_t sections)
    : smoothed_numerators_(sections, 0.0f), numerators_(sections, 0.0f) {}

void EarlyReverbLengthEstimator::reset() {
    coefficient_counter_ = 0;
    block_counter_ = 0;
    complete_sections_ = 0;
    std::fill(numerators_.begin(), numerators_.end(), 0.0f);
    std::fill(smoothed_numerators_.begin(), smoothed_numerators_.end(), 0.0f);
}

// Builds regression numerators for overlapping sections of six blocks, each starting one block
// after the previous one. A coefficient therefore feeds up to six sections, with a position that
// depends on the section. smoothing matters only for the call that completes a block.
void EarlyReverbLengthEstimator::accumulate(float value, float smoothing) {
    const std::size_t b = block_counter_;
    // Positions are centred on the section, running from -191.5 in its first block to 63 - 191.5 +
    // 5 * 64 = 191.5 in its last. They sum to zero, so the mean of the values needs no removal.
    const float x = static_cast<float>(coefficient_counter_) - 191.5f;
    if (!numerators_.empty()) {
        const std::size_t first = b >= kSectionOverlapBlocks ? b - kSectionOverlapBlocks : 0;
        const std::size_t last = std::min(b, numerators_.size() - 1);
        // Testing before the decrement lets the unsigned index reach section 0 without wrapping,
        // and skips the loop when first lies past last.
        for (std::size_t s = last + 1; s-- > first;) {
            numerators_[s] += x * value + static_cast<float>(b - s) * 64.0f * value;
        }
    }
    if (++coefficient_counter_ == kBlockSize) {
        if (b >= kSectionOverlapBlocks) {
            const std::size_t s = b - kSectionOverlapBlocks;
            if (s < numerators_.size()) {
                smoothed_numerators_[s] += smoothing * (numerators_[s] - smoothed_numerators_[s]);
            }
            // Section 0 is complete once block 5 ends, giving a count of 1.
            complete_sections_ = b - 4;
        }
        ++block_counter_;
        coefficient_counter_ = 0;
    }
}

// Returns how many leading blocks don't follow the later decay, or 0 with too little data. An
// early section is flagged if its energy clearly rises, or if it falls steeply compared with the
// steepest section from index 9 on. The last flagged index decides: index 3 gives 4, while a flag
// on section 0 alone gives 0.
int EarlyReverbLengthEstimator::estimate() const {
    if (complete_sections_ < kEarlyReverbMinSections ||
        smoothed_numerators_.size() <= kEarlyReverbMinSections) {
        return 0;
    }
    const float m =
        *std::min_element(smoothed_numerators_.begin() + kEarlyReverbMinSections, smoothed_numerators_.end());
    int last = -1;
    for (std::size_t k = 0; k < kEarlyReverbMinSections; ++k) {
        const float n = smoothed_numerators_[k];
        if (n > kEarlyReverbUpperLimit || (n < kEarlyReverbLowerLimit && n < 0.9f * m))
            last = static_cast<int>(k);
    }
    return last <= 0 ? 0 : last + 1;
}

void ReverbDecayEstimator::LateReverbRegressor::reset(int n) {
    numerator = 0.0f;
    // Closed form for the sum of squared centred positions. For n = 4 these are -1.5, -0.5, 0.5
    // and 1.5, and both ways give 5. A size of 0 sets up an empty fit.
    denominator =
        n > 0 ? static_cast<float>(n) * (static_cast<float>(n) * static_cast<float>(n) - 1.0f) / 12.0f : 0.0f;
    index = -static_cast<float>(n) / 2.0f + 0.5f;
    points = n;
    taken = 0;
}

void ReverbDecayEstimator::LateReverbRegressor::accumulate(float z) {
    numerator += index * z;
    index += 1.0f;
    ++taken;
}

ReverbDecayEstimator::ReverbDecayEstimator(const config::EchoCanceller3Config& config)
    : filter_length_blocks_(config.filter_refined.blocks),
      filter_length_coefficients_(kBlockSize * config.filter_refined.blocks),
      adaptive_(config.echo_length_default < 0.0f),
      decay_(std::fabs(config.echo_length_default)),
      mild_decay_(std::fabs(config.echo_length_nearend)),
      early_reverb_(config.filter_refined.blocks > 9 ? config.filter_refined.blocks - 9 : 0),
      previous_gains_(config.filter_refined.blocks, 0.0f) {}

// Abandons the current scan but keeps decay_, the tail gain and the previous block gains, so a
// spell with an unusable filter doesn't lose the learned decay.
void ReverbDecayEstimator::reset_decay_estimation() {
    early_reverb_.reset();
    late_reverb_.reset(0);
    block_to_analyze_ = 0;
    estimation_region_candidate_size_ = 0;
    estimation_region_identified_ = false;
    smoothing_constant_ = 0.0f;
    late_reverb_start_ = 0;
    late_reverb_end_ = 0;
}

void ReverbDecayEstimator::update(const std::vector<float>& filter, const std::optional<float>& quality,
                                  int delay, bool usable_linear_filter, bool stationary_signal) {
    // A stationary signal only pauses the scan, whereas the failed conditions below discard it.
    if (stationary_signal) return;
    const bool feasible = usable_linear_filter && delay >= 1 &&
                          delay < static_cast<int>(filter_length_blocks_) - 3 &&
                          filter.size() == filter_length_coefficients_;
    if (!feasible) {
        reset_decay_estimation();
        return;
    }
    if (!adaptive_) return;
    // The best quality seen during the scan sets the step size. Until some quality is above zero,
    // no block is consumed.
    smoothing_constant_ = std::max(0.2f * quality.value_or(0.0f), smoothing_constant_);
    if (smoothing_constant_ == 0.0f) return;
    if (block_to_analyze_ < filter_length_blocks_) {
        analyze_filter(filter);
        ++block_to_analyze_;
    } else {
        estimate_decay(filter, delay);
    }
}

void ReverbDecayEstimator::analyze_filter(const std::vector<float>& filter) {
    const std::size_t b = block_to_analyze_;
    std::array<float, kBlockSize> h2;
    for (std::size_t k = 0; k < kBlockSize; ++k)
        h2[k] = filter[b * kBlockSize + k] * filter[b * kBlockSize + k];
    float mean = 0.0f;
    for (float v : h2) mean += v;
    const float gain = std::max(mean / static_cast<float>(kBlockSize), 1e-32f);
    // A block counts as still adapting when its gain moved by roughly 10 percent since it was last
    // analysed. From 1.0, a gain of 1.05 is steady and 0.9 is not.
    const bool adapting = previous_gains_[b] > 1.1f * gain || previous_gains_[b] < 0.9f * gain;
    const bool above_noise_floor = gain > tail_gain_;
    previous_gains_[b] = gain;
    // The flag latches, so the candidate size is the unbroken run of steady blocks above the tail
    // level from the start of the scan.
    estimation_region_identified_ = estimation_region_identified_ || adapting || !above_noise_floor;
    if (!estimation_region_identified_) ++estimation_region_candidate_size_;
    if (b <= late_reverb_end_) {
        for (float v : h2) {
            // The small offset keeps the logarithm finite for zero coefficients.
            const float log_v = fast_log2::fast_log2(v + 1e-10f);
            if (b >= late_reverb_start_) late_reverb_.accumulate(log_v);
            early_reverb_.accumulate(log_v, smoothing_constant_);
        }
    }
}

void ReverbDecayEstimator::estimate_decay(const std::vector<float>& filter, int peak_block) {
    const std::size_t p = static_cast<std::size_t>(peak_block);
    block_to_analyze_ = std::min(p + 3, filter_length_blocks_);
    const float first_gain = mean_square(filter, std::min(block_to_analyze_, filter_length_blocks_ - 1));
    tail_gain_ = mean_square(filter, filter_length_blocks_ - 1);
    float peak_energy = 0.0f;
    for (std::size_t k = 0; k < kBlockSize; ++k) {
        peak_energy = std::max(peak_energy, filter[p * kBlockSize + k] * filter[p * kBlockSize + k]);
    }
    const bool sufficient_decay = first_gain > 4.0f * tail_gain_;
    const bool valid_filter = first_gain > 2.0f * tail_gain_ && peak_energy < 100.0f;

    // Must be read before the reset at the end of this method clears the sections.
    const std::size_t early_size = static_cast<std::size_t>(early_reverb_.estimate());
    const std::size_t late_size =
        estimation_region_candidate_size_ > early_size ? estimation_region_candidate_size_ - early_size : 0;
    if (late_size >= kMinLateReverbBlocks) {
        if (valid_filter && late_reverb_.estimate_available()) {
            // The slope is log2 energy per coefficient, so a slope of -1 / kBlockSize becomes 0.5
            // per block. The limits below let the target fall by at most 3 percent of decay_: from
            // 0.8, a measured 0.5 becomes 0.776, and a step of 0.1 moves decay_ to 0.7976.
            float d = std::exp2(static_cast<float>(kBlockSize) * late_reverb_.estimate());
            d = std::max(0.97f * decay_, d);
            d = std::min(d, 0.95f);
            d = std::max(d, 0.02f);
            decay_ += smoothing_constant_ * (d - decay_);
        }
        // The fit must be sized for exactly the blocks that will feed it. With 12 candidate blocks
        // and 4 early ones, it covers the 8 blocks from p + 7 to p + 14.
        late_reverb_.reset(static_cast<int>(kBlockSize * late_size));
        late_reverb_start_ = p + 3 + early_size;
        late_reverb_end_ = block_to_analyze_ + estimation_region_candidate_size_ - 1;
    } else {
        late_reverb_.reset(0);
        late_reverb_start_ = 0;
        late_reverb_end_ = 0;
    }
    // Starting with the flag set makes the next scan count no candidate blocks, so a filter with a
    // poor tail yields no region to fit.
    estimation_region_identified_ = !(valid_filter && sufficient_decay);
    estimation_region_candidate_size_ = 0;
    smoothing_constant_ = 0.0f;
    early_reverb_.reset();
}

}  // namespace echowell_aec3::reverb_decay_estimator
