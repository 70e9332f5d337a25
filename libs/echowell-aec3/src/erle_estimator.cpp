/*
 * Combines several estimators of how much echo the linear filter removes and picks which result
 * callers see. After a start-up period each update runs the subband estimator, the optional
 * signal-dependent one and the full-band one.
 */
#include "echowell_aec3/erle_estimator.hpp"

namespace echowell_aec3::erle_estimator {

ErleEstimator::ErleEstimator(std::size_t startup_blocks, const config::EchoCanceller3Config& config,
                             std::size_t capture_channels)
    : startup_blocks_(startup_blocks),
      onset_detection_(config.erle_onset_detection),
      fullband_(config, capture_channels),
      subband_(config, capture_channels) {
    // With a single section the pointer stays null, and the accessors fall back to the subband
    // results.
    if (config.erle_sections > 1) {
        signal_dependent_ = std::make_unique<signal_dependent_erle_estimator::SignalDependentErleEstimator>(
            config, capture_channels);
    }
}

void ErleEstimator::reset(bool delay_change) {
    fullband_.reset();
    subband_.reset();
    if (signal_dependent_) signal_dependent_->reset();
    // The start-up wait is repeated after a delay change alone; other resets let updates continue
    // at once.
    if (delay_change) blocks_since_reset_ = 0;
}

void ErleEstimator::update(const render_buffer::RenderBuffer& render,
                           const std::vector<std::vector<PowerSpectrum>>& h2, const PowerSpectrum& x2,
                           std::span<const PowerSpectrum> y2, std::span<const PowerSpectrum> e2,
                           std::span<const bool> converged) {
    ++blocks_since_reset_;
    if (blocks_since_reset_ < startup_blocks_) return;
    // Has to come first, because the signal-dependent estimator takes the fresh subband results as
    // input.
    subband_.update(x2, y2, e2, converged);
    if (signal_dependent_) {
        signal_dependent_->update(render, h2, x2, y2, e2, subband_.erle(), subband_.erle_onset_compensated(),
                                  converged);
    }
    fullband_.update(x2, y2, e2, converged);
}

const std::vector<PowerSpectrum>& ErleEstimator::erle(bool onset_compensated) const {
    // Compensated values are returned only if onset detection is enabled, whatever the caller asks
    // for.
    const bool compensated = onset_compensated && onset_detection_;
    if (signal_dependent_)
        return compensated ? signal_dependent_->erle_onset_compensated() : signal_dependent_->erle();
    return compensated ? subband_.erle_onset_compensated() : subband_.erle();
}

const std::vector<PowerSpectrum>& ErleEstimator::erle_unbounded() const {
    return signal_dependent_ ? signal_dependent_->erle() : subband_.erle_unbounded();
}

}  // namespace echowell_aec3::erle_estimator
