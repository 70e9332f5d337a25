/*
 * Estimates the delay between render and capture. Each capture block is mixed to one signal,
 * decimated and matched against the downsampled render buffer; the aggregator turns the resulting
 * lags into a delay, which is returned in full-rate samples. Refined estimates also feed a
 * detector that looks for steady lag movement, a sign of clock drift.
 */
#include "echowell_aec3/echo_path_delay_estimator.hpp"

namespace echowell_aec3::echo_path_delay_estimator {
namespace {
constexpr std::size_t kWindowSubBlocks = 32;
constexpr std::size_t kShiftSubBlocks = 24;
constexpr std::size_t kConsistentEstimatesBeforeClear = 126;
constexpr std::size_t kStableDriftBlocks = 7500;
}  // namespace

EchoPathDelayEstimator::EchoPathDelayEstimator(echowell_simd::SimdBackend backend,
                                               const config::EchoCanceller3Config& config,
                                               std::size_t capture_channels)
    : factor_(config.delay_decimation),
      sub_block_(kBlockSize / config.delay_decimation),
      mixer_(capture_channels, config.capture_mixing),
      decimator_(config.delay_decimation),
      filter_(
          backend, sub_block_, kWindowSubBlocks, config.delay_filter_count, kShiftSubBlocks,
          config.detect_pre_echo,
          config.delay_decimation == 8 ? config.poor_excitation_limit_factor8 : config.poor_excitation_limit,
          config.delay_smoothing, config.delay_smoothing_found, config.delay_candidate_threshold),
      aggregator_(filter_.max_filter_lag(), config) {}

// The hard flag reaches the aggregator alone; the matched filter is given true in either case. Lag
// history and drift level are kept.
void EchoPathDelayEstimator::reset(bool hard) {
    aggregator_.reset(hard);
    filter_.reset(true);
    previous_.reset();
    consistent_count_ = 0;
}

std::optional<echo_path_delay::EchoPathDelay> EchoPathDelayEstimator::estimate_delay(
    const render_delay_buffer::DownsampledRenderBuffer& render, const block::Block& capture) {
    mixer_.produce_output(capture, mixed_);
    const std::span<float> decimated(decimated_.data(), sub_block_);
    decimator_.decimate(mixed_, decimated);
    // The candidate flag still describes the previous block, because aggregate() runs after this
    // call.
    filter_.update(render.buffer, render.read, decimated, aggregator_.significant_candidate_found());

    std::optional<echo_path_delay::EchoPathDelay> result = aggregator_.aggregate(filter_.lag());
    if (result && result->quality == echo_path_delay::DelayEstimateQuality::Refined) {
        detect_clock_drift(aggregator_.candidate());
    }
    // The aggregator works in decimated samples: a lag of 25 at factor 4 becomes 100. Drift
    // detection above uses the unscaled candidate.
    if (result) result->delay *= factor_;

    if (previous_ && result && previous_->delay == result->delay) {
        ++consistent_count_;
        previous_->quality = result->quality;
        // The first estimate is just stored, so it takes 127 equal ones in a row to get here. A
        // missing or different estimate restarts the count.
        if (consistent_count_ >= kConsistentEstimatesBeforeClear) {
            filter_.reset(false);
            previous_.reset();
            consistent_count_ = 0;
        }
    } else {
        consistent_count_ = 0;
        previous_ = result;
    }
    return result;
}

void EchoPathDelayEstimator::detect_clock_drift(int c) {
    if (c == lag_history_[0]) {
        if (++stability_counter_ > kStableDriftBlocks) drift_level_ = ClockDriftLevel::None;
        return;
    }
    stability_counter_ = 0;
    // The history runs from newest to oldest. With 10, 9, 8 stored and c = 11 the differences are
    // -1, -2, -3, a verified upward drift. The last two lags may also come in swapped order and
    // still count as probable.
    const int d1 = lag_history_[0] - c;
    const int d2 = lag_history_[1] - c;
    const int d3 = lag_history_[2] - c;
    const bool probable_up = (d1 == -1 && d2 == -2) || (d1 == -2 && d2 == -1);
    const bool probable_down = (d1 == 1 && d2 == 2) || (d1 == 2 && d2 == 1);
    const bool verified = (probable_up && d3 == -3) || (probable_down && d3 == 3);
    if (verified) {
        drift_level_ = ClockDriftLevel::Verified;
    } else if ((probable_up || probable_down) && drift_level_ == ClockDriftLevel::None) {
        drift_level_ = ClockDriftLevel::Probable;
    }
    lag_history_[2] = lag_history_[1];
    lag_history_[1] = lag_history_[0];
    lag_history_[0] = c;
}

}  // namespace echowell_aec3::echo_path_delay_estimator
