// The per-block decay factor of the reverberation tail: fixed when the
// configured default decay is positive, otherwise estimated from the slope of
// the filter's late impulse response.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "echowell_aec3/config.hpp"

namespace echowell_aec3::reverb_decay_estimator {

// Estimates how many blocks of early reflections precede the exponential tail.
class EarlyReverbLengthEstimator {
public:
    // A constructor with an argument is the only one declared, so an owner has to build this in
    // its own initialiser list.
    explicit EarlyReverbLengthEstimator(std::size_t sections);
    void reset();
    // Takes no position argument: the counters below hold the place in the filter, so values have
    // to arrive in filter order, and a skipped one would shift those after it.
    void accumulate(float value, float smoothing);
    int estimate() const;

private:
    std::vector<float> smoothed_numerators_;
    std::vector<float> numerators_;
    std::size_t coefficient_counter_ = 0;
    std::size_t block_counter_ = 0;
    std::size_t complete_sections_ = 0;
};

class ReverbDecayEstimator {
public:
    explicit ReverbDecayEstimator(const config::EchoCanceller3Config& config);

    void update(const std::vector<float>& filter, const std::optional<float>& filter_quality,
                int filter_delay_blocks, bool usable_linear_filter, bool stationary_signal);

    // Both factors are stored, so choosing one costs nothing and either call reflects the same
    // last update.
    float decay(bool mild) const { return mild ? mild_decay_ : decay_; }
    bool adaptive() const { return adaptive_; }

private:
    // A running line fit: reset(n) announces the number of points, accumulate() supplies them one
    // by one, and the slope is read once estimate_available() agrees.
    struct LateReverbRegressor {
        float numerator = 0.0f;
        float denominator = 0.0f;
        float index = 0.0f;
        int points = 0;
        int taken = 0;
        void reset(int n);
        void accumulate(float z);
        // Demands exactly the announced number of points; the default of zero points yields no
        // estimate, even though taken equals points.
        bool estimate_available() const { return points > 0 && taken == points; }
        // A numerator of -6 over a denominator of 12 gives a slope of -0.5. A denominator of zero
        // gives 0 instead of a division by zero.
        float estimate() const { return denominator > 0.0f ? numerator / denominator : 0.0f; }
    };

    void reset_decay_estimation();
    void analyze_filter(const std::vector<float>& filter);
    void estimate_decay(const std::vector<float>& filter, int peak_block);

    // Declared ahead of early_reverb_, so it is initialised first and can be used to size that
    // member; reordering the fields would change this.
    std::size_t filter_length_blocks_;
    std::size_t filter_length_coefficients_;
    bool adaptive_;
    float decay_;
    float mild_decay_;
    EarlyReverbLengthEstimator early_reverb_;
    LateReverbRegressor late_reverb_;
    std::size_t block_to_analyze_ = 0;
    std::size_t estimation_region_candidate_size_ = 0;
    bool estimation_region_identified_ = false;
    std::size_t late_reverb_start_ = 3;
    std::size_t late_reverb_end_ = 3;
    std::vector<float> previous_gains_;
    float tail_gain_ = 0.0f;
    float smoothing_constant_ = 0.0f;
};

}  // namespace echowell_aec3::reverb_decay_estimator
