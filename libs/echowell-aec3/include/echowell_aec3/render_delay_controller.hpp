// Turns the delay estimator's answers into the delay in blocks that the
// render delay buffer aligns to, with a one-block hysteresis once refined.
// While the linear filter models the echo, the alignment only moves earlier:
// the filter covers a later echo itself, and in a room whose reflections are
// about as strong as the direct sound the estimate swings to a reflection,
// where following it would cut the direct path off the filter.
#pragma once
#include <optional>

#include "echowell_aec3/echo_path_delay_estimator.hpp"

namespace echowell_aec3::render_delay_controller {

class RenderDelayController {
public:
    RenderDelayController(echowell_simd::SimdBackend backend, const config::EchoCanceller3Config& config,
                          std::size_t capture_channels);

    // Full reset (`hard`), or the partial reset of a render underrun.
    void reset(bool hard);

    // `filter_holds_echo`: the linear filter's estimate is in use.
    std::optional<echo_path_delay::EchoPathDelay> get_delay(
        const render_delay_buffer::DownsampledRenderBuffer& render, const block::Block& capture,
        bool filter_holds_echo);

    bool has_clock_drift() const {
        return estimator_.clock_drift() != echo_path_delay_estimator::ClockDriftLevel::None;
    }

private:
    echo_path_delay_estimator::EchoPathDelayEstimator estimator_;
    std::optional<echo_path_delay::EchoPathDelay> current_delay_;
    std::optional<echo_path_delay::EchoPathDelay> last_estimate_;
    echo_path_delay::DelayEstimateQuality last_quality_ = echo_path_delay::DelayEstimateQuality::Coarse;
    int hysteresis_blocks_;
};

}  // namespace echowell_aec3::render_delay_controller
