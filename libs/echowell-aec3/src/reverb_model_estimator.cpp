/*
 * Keeps one frequency response estimator and one decay estimator per capture channel and feeds
 * both from the same filter data. The two don't depend on each other's results.
 */
#include "echowell_aec3/reverb_model_estimator.hpp"

namespace echowell_aec3::reverb_model_estimator {

ReverbModelEstimator::ReverbModelEstimator(const config::EchoCanceller3Config& config,
                                           std::size_t capture_channels)
    : response_(capture_channels,
                reverb_frequency_response::ReverbFrequencyResponse(config.conservative_tail_response)),
      decay_(capture_channels, reverb_decay_estimator::ReverbDecayEstimator(config)) {}

// The inputs are indexed by capture channel, so each needs at least as many entries as the
// constructor was given channels. The stationary flag is shared by all channels.
void ReverbModelEstimator::update(const std::vector<std::vector<float>>& impulse_responses,
                                  const std::vector<std::vector<PowerSpectrum>>& frequency_responses,
                                  const std::vector<std::optional<float>>& qualities,
                                  std::span<const int> delays, std::span<const bool> usable,
                                  bool stationary) {
    for (std::size_t ch = 0; ch < response_.size(); ++ch) {
        response_[ch].update(frequency_responses[ch], delays[ch], qualities[ch], stationary);
        decay_[ch].update(impulse_responses[ch], qualities[ch], delays[ch], usable[ch], stationary);
    }
}

}  // namespace echowell_aec3::reverb_model_estimator
