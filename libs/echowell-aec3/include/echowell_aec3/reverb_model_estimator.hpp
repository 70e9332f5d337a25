// Per capture channel: the reverberation tail's spectral shape and decay.
#pragma once
#include <optional>
#include <span>
#include <vector>

#include "echowell_aec3/config.hpp"
#include "echowell_aec3/reverb_decay_estimator.hpp"
#include "echowell_aec3/reverb_frequency_response.hpp"

namespace echowell_aec3::reverb_model_estimator {

class ReverbModelEstimator {
public:
    ReverbModelEstimator(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    // The outer index of the vectors and spans is the capture channel. A quality is optional, so a
    // channel can report that it has none, which differs from a quality of zero.
    void update(const std::vector<std::vector<float>>& impulse_responses,
                const std::vector<std::vector<PowerSpectrum>>& frequency_responses,
                const std::vector<std::optional<float>>& linear_filter_qualities,
                std::span<const int> filter_delays_blocks, std::span<const bool> usable_linear_estimates,
                bool stationary_block);

    // All three getters read channel 0, whatever the other channels hold. At least one capture
    // channel is therefore required, since indexing an empty vector is undefined.
    float reverb_decay(bool mild) const { return decay_[0].decay(mild); }
    bool adaptive_decay() const { return decay_[0].adaptive(); }
    // Refers into response_, so the reference must not outlive this object.
    const PowerSpectrum& reverb_frequency_response() const { return response_[0].frequency_response(); }

private:
    std::vector<reverb_frequency_response::ReverbFrequencyResponse> response_;
    std::vector<reverb_decay_estimator::ReverbDecayEstimator> decay_;
};

}  // namespace echowell_aec3::reverb_model_estimator
