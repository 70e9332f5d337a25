/*
 * Turns the delay estimator's results, given in samples, into a steady delay in whole blocks.
 * get_delay stores each new estimate and reuses the stored one when a call yields none, then
 * weighs it against the delay in force. After reset both are gone, so get_delay returns nothing
 * until a new estimate arrives.
 */
#include "echowell_aec3/render_delay_controller.hpp"

namespace echowell_aec3::render_delay_controller {

using echo_path_delay::DelayEstimateQuality;
using echo_path_delay::EchoPathDelay;

RenderDelayController::RenderDelayController(echowell_simd::SimdBackend backend,
                                             const config::EchoCanceller3Config& config,
                                             std::size_t capture_channels)
    : estimator_(backend, config, capture_channels),
      hysteresis_blocks_(static_cast<int>(config.delay_hysteresis_blocks)) {}

void RenderDelayController::reset(bool hard) {
    current_delay_.reset();
    last_estimate_.reset();
    estimator_.reset(hard);
    if (hard) last_quality_ = DelayEstimateQuality::Coarse;
}

std::optional<EchoPathDelay> RenderDelayController::get_delay(
    const render_delay_buffer::DownsampledRenderBuffer& render, const block::Block& capture,
    bool filter_holds_echo) {
    const std::optional<EchoPathDelay> estimate = estimator_.estimate_delay(render, capture);
    if (estimate) last_estimate_ = estimate;
    if (!last_estimate_) return current_delay_;

    const DelayEstimateQuality q = last_estimate_->quality;
    const int candidate = static_cast<int>(last_estimate_->delay / kBlockSize);
    const int h = (q == DelayEstimateQuality::Refined && last_quality_ == DelayEstimateQuality::Refined)
                      ? hysteresis_blocks_
                      : 0;
    int chosen = candidate;
    if (current_delay_) {
        // A shorter candidate is taken at once, but a longer one can be held back. With c = 5 and
        // h = 1, candidate 6 keeps 5 and candidate 7 is taken, unless filter_holds_echo is set,
        // which keeps 5 against any longer candidate.
        const int c = static_cast<int>(current_delay_->delay);
        if (c < candidate && (candidate <= c + h || filter_holds_echo)) chosen = c;
    }
    last_quality_ = q;
    current_delay_ = EchoPathDelay{static_cast<std::size_t>(chosen), q};
    return current_delay_;
}

}  // namespace echowell_aec3::render_delay_controller
