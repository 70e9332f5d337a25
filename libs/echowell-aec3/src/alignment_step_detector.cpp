#include "echowell_aec3/alignment_step_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace echowell_aec3::alignment_step_detector {

namespace {

constexpr float kForgetting = 0.95f;  // ~80 ms memory
// Enough blocks for the memory to be filled after a reset.
constexpr int kWarmUpBlocks = 20;
// The same lag, within a sample, for this many blocks in a row.
constexpr int kBlocksToAgree = 8;
// Smaller lags are left to the adaptation, which follows drift.
constexpr int kMinShift = 2;
// The prediction must still describe the echo's shape well at the peak, and
// that peak must stand clearly above lag 0, where a filter that is merely
// converging also correlates.
constexpr float kMinNormalisedPeak = 0.6f;
constexpr float kPeakOverZeroLag = 1.25f;
// The echo estimate's power per sample below which the far end is taken for
// silent (16-bit scale, about −50 dBFS).
constexpr float kMinEchoPower = 100.0f;

}  // namespace

void AlignmentStepDetector::reset() { *this = AlignmentStepDetector{}; }

int AlignmentStepDetector::update(std::span<const float, kBlockSize> capture,
                                  std::span<const float, kBlockSize> echo_estimate) {
    std::copy(capture_history_.begin() + kBlockSize, capture_history_.end(), capture_history_.begin());
    std::copy(capture.begin(), capture.end(), capture_history_.end() - kBlockSize);
    std::copy(echo_history_.begin() + kBlockSize, echo_history_.end(), echo_history_.begin());
    std::copy(echo_estimate.begin(), echo_estimate.end(), echo_history_.end() - kBlockSize);

    // capture_history_[n] and echo_history_[n + kMaxShift - lag] are `lag`
    // samples apart, the echo estimate the earlier one for a positive lag.
    float capture_energy = 0.0f, echo_energy = 0.0f;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        capture_energy += capture_history_[n] * capture_history_[n];
        const float s = echo_history_[n + kMaxShift];
        echo_energy += s * s;
    }
    capture_energy_ = kForgetting * capture_energy_ + capture_energy;
    echo_energy_ = kForgetting * echo_energy_ + echo_energy;
    for (std::size_t i = 0; i < kLags; ++i) {
        const float* s = echo_history_.data() + (kLags - 1 - i);
        // Eight running sums, so that the compiler may keep them in vector
        // lanes: this loop is most of the detector's cost.
        std::array<float, 8> sums{};
        for (std::size_t n = 0; n < kBlockSize; n += 8) {
            for (std::size_t j = 0; j < 8; ++j) sums[j] += capture_history_[n + j] * s[n + j];
        }
        float sum = 0.0f;
        for (float v : sums) sum += v;
        correlation_[i] = kForgetting * correlation_[i] + sum;
    }
    if (blocks_seen_ < kWarmUpBlocks) {
        ++blocks_seen_;
        return 0;
    }

    const float min_echo_energy = kMinEchoPower * kBlockSize / (1.0f - kForgetting);
    const auto peak = std::max_element(correlation_.begin(), correlation_.end());
    const int lag = static_cast<int>(peak - correlation_.begin()) - kMaxShift;
    const float zero_lag = correlation_[kMaxShift];
    const bool step = echo_energy_ > min_echo_energy && std::abs(lag) >= kMinShift && *peak > 0.0f &&
                      *peak > kPeakOverZeroLag * std::max(zero_lag, 0.0f) &&
                      *peak > kMinNormalisedPeak * std::sqrt(capture_energy_ * echo_energy_);
    if (!step) {
        agreeing_blocks_ = 0;
        return 0;
    }
    agreeing_blocks_ = std::abs(lag - candidate_) <= 1 ? agreeing_blocks_ + 1 : 1;
    candidate_ = lag;
    if (agreeing_blocks_ < kBlocksToAgree) return 0;
    reset();
    return lag;
}

}  // namespace echowell_aec3::alignment_step_detector
