/*
 * Derives a block's energies and echo peaks from the capture and the already written error and
 * echo arrays; energies are sums of squares, not means.
 */
#include "echowell_aec3/subtractor_output.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::subtractor_output {
namespace {
float energy(std::span<const float> x) {
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return sum;
}
// Works on magnitudes, so a trough of -500 counts as 500, and an empty span gives 0.
float peak(std::span<const float> x) {
    float m = 0.0f;
    for (float v : x) m = std::max(m, std::fabs(v));
    return m;
}
}  // namespace

void SubtractorOutput::compute_metrics(std::span<const float, kBlockSize> capture) {
    capture_energy = energy(capture);
    refined_error_energy = energy(refined_error);
    coarse_error_energy = energy(coarse_error);
    refined_echo_energy = energy(refined_echo);
    coarse_echo_energy = energy(coarse_echo);
    refined_echo_peak = peak(refined_echo);
    coarse_echo_peak = peak(coarse_echo);
}

}  // namespace echowell_aec3::subtractor_output
