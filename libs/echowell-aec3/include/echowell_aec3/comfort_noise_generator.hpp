// A slowly adapting estimate of the background noise in the near-end
// spectrum, and per block a random-phase noise spectrum of that shape that
// fills what suppression takes away.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"

namespace echowell_aec3::comfort_noise_generator {

class ComfortNoiseGenerator {
public:
    ComfortNoiseGenerator(const config::EchoCanceller3Config& config, echowell_simd::SimdBackend backend,
                          std::size_t capture_channels);

    void compute(bool saturated_capture, std::span<const PowerSpectrum> capture_spectrum,
                 std::span<FftData> lower_band_noise, std::span<FftData> upper_band_noise);

    const std::vector<PowerSpectrum>& noise_spectrum() const { return n2_; }
    float noise_floor() const { return noise_floor_; }
    std::uint32_t seed() const { return seed_; }

private:
    echowell_simd::SimdBackend backend_;
    std::uint32_t seed_ = 42;
    float noise_floor_;
    std::vector<PowerSpectrum> smoothed_;
    std::vector<PowerSpectrum> n2_;
    std::vector<PowerSpectrum> n2_initial_;
    bool has_initial_ = true;
    int counter_ = 0;
};

}  // namespace echowell_aec3::comfort_noise_generator
