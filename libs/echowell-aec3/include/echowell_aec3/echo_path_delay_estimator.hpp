// Estimates the render-to-capture delay in 16 kHz samples from the decimated
// render ring and the capture block, and watches it for clock-drift creep.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "echowell_aec3/alignment_mixer.hpp"
#include "echowell_aec3/block.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/decimator.hpp"
#include "echowell_aec3/echo_path_delay.hpp"
#include "echowell_aec3/matched_filter.hpp"
#include "echowell_aec3/matched_filter_lag_aggregator.hpp"
#include "echowell_aec3/render_delay_buffer.hpp"

namespace echowell_aec3::echo_path_delay_estimator {

// RenderDelayController::has_clock_drift() treats each level other than None as drift, so Probable
// already has an effect there.
enum class ClockDriftLevel : std::uint8_t { None = 0, Probable = 1, Verified = 2 };

// Reduces each capture block to a low sample rate, matches it against the render ring and lets the
// aggregator settle on one lag. Taps, histograms and drift history carry over between calls, so
// one instance must follow one stream in block order.
class EchoPathDelayEstimator {
public:
    EchoPathDelayEstimator(echowell_simd::SimdBackend backend, const config::EchoCanceller3Config& config,
                           std::size_t capture_channels);

    // Full reset (`hard`) or the partial one of a render underrun.
    void reset(bool hard);

    std::optional<echo_path_delay::EchoPathDelay> estimate_delay(
        const render_delay_buffer::DownsampledRenderBuffer& render, const block::Block& capture);

    ClockDriftLevel clock_drift() const { return drift_level_; }
    const matched_filter::MatchedFilter& matched_filter() const { return filter_; }

private:
    void detect_clock_drift(int candidate);

    std::size_t factor_;
    std::size_t sub_block_;
    alignment_mixer::AlignmentMixer mixer_;
    decimator::Decimator decimator_;
    matched_filter::MatchedFilter filter_;
    matched_filter_lag_aggregator::MatchedFilterLagAggregator aggregator_;
    // Equality on EchoPathDelay compares quality as well as delay, so the same delay going from
    // Coarse to Refined counts as a change.
    std::optional<echo_path_delay::EchoPathDelay> previous_;
    std::size_t consistent_count_ = 0;
    std::array<int, 3> lag_history_{};
    std::size_t stability_counter_ = 0;
    ClockDriftLevel drift_level_ = ClockDriftLevel::None;
    std::array<float, kBlockSize> mixed_{};
    // Sized for a whole block although decimation fills less: 64 / 4 = 16 samples, or 64 / 8 = 8.
    // The span's length tells Decimator how many to write.
    std::array<float, kBlockSize> decimated_{};
};

}  // namespace echowell_aec3::echo_path_delay_estimator
