// ERLE over the whole band in log2 units, and a quality estimate of the
// linear filter from how the instantaneous ERLE compares with its range.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"

namespace echowell_aec3::fullband_erle_estimator {

class FullBandErleEstimator {
public:
    FullBandErleEstimator(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    void reset();
    void update(const PowerSpectrum& x2, std::span<const PowerSpectrum> y2, std::span<const PowerSpectrum> e2,
                std::span<const bool> converged);

    // The smallest over capture channels.
    float fullband_erle_log2() const;
    const std::vector<std::optional<float>>& linear_filter_quality() const { return quality_; }

private:
    struct InstantaneousErle {
        std::optional<float> erle_log2;
        float quality_estimate = 0.0f;
        float max_erle_log2 = -10.0f;
        float min_erle_log2 = 33.0f;
        float y2_sum = 0.0f;
        float e2_sum = 0.0f;
        int blocks = 0;
        bool clamp_quality_to_zero;
        bool clamp_quality_to_one;

        // True when a new estimate came out of this block.
        bool update(float y2_sum_block, float e2_sum_block);
        void reset_accumulators();
        void reset();
        std::optional<float> quality() const;
    };

    float min_erle_log2_;
    std::vector<int> hold_counters_;
    std::vector<float> erle_log2_;
    std::vector<InstantaneousErle> instantaneous_;
    std::vector<std::optional<float>> quality_;
};

}  // namespace echowell_aec3::fullband_erle_estimator
