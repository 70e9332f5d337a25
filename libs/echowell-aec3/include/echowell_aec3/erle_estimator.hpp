// Runs the ERLE estimators after a start-up phase and answers for them.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "echowell_aec3/fullband_erle_estimator.hpp"
#include "echowell_aec3/signal_dependent_erle_estimator.hpp"
#include "echowell_aec3/subband_erle_estimator.hpp"

namespace echowell_aec3::erle_estimator {

// Feeds the same spectra to a full-band, a subband and an optional signal-dependent estimator, and
// selects between their answers when asked.
class ErleEstimator {
public:
    ErleEstimator(std::size_t startup_blocks, const config::EchoCanceller3Config& config,
                  std::size_t capture_channels);

    // Resets the estimates; `delay_change` also restarts the start-up phase.
    void reset(bool delay_change);
    void update(const render_buffer::RenderBuffer& render,
                const std::vector<std::vector<PowerSpectrum>>& filter_frequency_responses,
                const PowerSpectrum& avg_render_spectrum_with_reverb, std::span<const PowerSpectrum> y2,
                std::span<const PowerSpectrum> e2, std::span<const bool> converged);

    const std::vector<PowerSpectrum>& erle(bool onset_compensated) const;
    const std::vector<PowerSpectrum>& erle_unbounded() const;
    // A log2 power ratio, the smallest over capture channels: with 3 and 5 it returns 3, a factor
    // of 8.
    float fullband_erle_log2() const { return fullband_.fullband_erle_log2(); }
    // An entry without a value means that the channel has no quality estimate, which differs from
    // a quality of zero.
    const std::vector<std::optional<float>>& linear_filter_quality() const {
        return fullband_.linear_filter_quality();
    }
    bool uses_onset_detection() const { return onset_detection_; }

private:
    std::size_t startup_blocks_;
    // Goes back to zero only on a delay change, so other resets do not cost another start-up
    // phase.
    std::size_t blocks_since_reset_ = 0;
    bool onset_detection_;
    fullband_erle_estimator::FullBandErleEstimator fullband_;
    subband_erle_estimator::SubbandErleEstimator subband_;
    // A pointer because this stage is optional; test it before use. It also makes the class
    // non-copyable.
    std::unique_ptr<signal_dependent_erle_estimator::SignalDependentErleEstimator> signal_dependent_;
};

}  // namespace echowell_aec3::erle_estimator
