// The linear canceller's per-block results for one capture channel.
#pragma once
#include <array>
#include <span>

#include "echowell_aec3/aec3_common.hpp"

namespace echowell_aec3::subtractor_output {

struct SubtractorOutput {
    std::array<float, kBlockSize> refined_echo{};
    std::array<float, kBlockSize> coarse_echo{};
    std::array<float, kBlockSize> refined_error{};
    std::array<float, kBlockSize> coarse_error{};
    FftData refined_error_spectrum;
    PowerSpectrum refined_error_power{};
    PowerSpectrum coarse_error_power{};
    float refined_echo_energy = 0.0f;
    float coarse_echo_energy = 0.0f;
    float refined_error_energy = 0.0f;
    float coarse_error_energy = 0.0f;
    float capture_energy = 0.0f;
    float refined_echo_peak = 0.0f;
    float coarse_echo_peak = 0.0f;

    // Energies and peaks from the capture samples and the record's signals.
    void compute_metrics(std::span<const float, kBlockSize> capture);
};

}  // namespace echowell_aec3::subtractor_output
