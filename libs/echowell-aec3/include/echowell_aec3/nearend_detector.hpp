// Decides per block whether the near-end talker clearly dominates the echo:
// the dominant variant counts qualifying blocks with a hold, the subband
// variant compares averaged band powers.
#pragma once
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/moving_average.hpp"

namespace echowell_aec3::nearend_detector {

class NearendDetector {
public:
    NearendDetector(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    void update(std::span<const PowerSpectrum> nearend, std::span<const PowerSpectrum> residual_echo,
                std::span<const PowerSpectrum> comfort_noise, bool initial_state);
    void set_config(const config::EchoCanceller3Config& config);

    bool is_nearend_state() const { return nearend_state_; }

private:
    void update_dominant(std::span<const PowerSpectrum> nearend, std::span<const PowerSpectrum> residual_echo,
                         std::span<const PowerSpectrum> comfort_noise, bool initial_state);
    void update_subband(std::span<const PowerSpectrum> nearend, std::span<const PowerSpectrum> comfort_noise);

    bool subband_;
    config::DominantNearend dominant_;
    config::SubbandNearend bands_;
    float one_by_band1_ = 1.0f;
    float one_by_band2_ = 1.0f;
    std::vector<int> trigger_counters_;
    std::vector<int> hold_counters_;
    std::vector<moving_average::MovingAverage> averages_;
    bool nearend_state_ = false;
};

}  // namespace echowell_aec3::nearend_detector
