/*
 * Turns the noisy lags of the matched filter into a steady delay by voting over a sliding history.
 * Each lag, less the headroom, enters a histogram, and the fullest bin becomes the candidate once
 * its count passes a threshold. An optional second histogram, in whole blocks, votes on the
 * pre-echo lag and replaces the reported delay, but the main histogram still decides whether
 * anything is reported. Both work in decimated samples at input and output.
 */
#include "echowell_aec3/matched_filter_lag_aggregator.hpp"

#include <algorithm>

namespace echowell_aec3::matched_filter_lag_aggregator {
namespace {
constexpr int kBlockShift = 4;  // log2 of the 16 decimated samples per block
constexpr int kPreEchoScanUpdates = 500;
constexpr std::size_t kScanWindow = 32;

// Index of the largest count; on equal counts the later bin.
std::size_t argmax_later(const std::vector<int>& h, std::size_t from, std::size_t to) {
    std::size_t best = from;
    for (std::size_t k = from + 1; k < to; ++k) {
        if (h[k] >= h[best]) best = k;
    }
    return best;
}
}  // namespace

// The headroom is converted to decimated samples to match the lags: 32 samples at a decimation of
// 4 become 8.
MatchedFilterLagAggregator::MatchedFilterLagAggregator(std::size_t max_filter_lag,
                                                       const config::EchoCanceller3Config& config)
    : histogram_(max_filter_lag + 1, 0),
      threshold_initial_(config.delay_select_initial),
      threshold_converged_(config.delay_select_converged),
      headroom_(static_cast<int>(config.delay_headroom_samples / config.delay_decimation)) {
    if (config.detect_pre_echo) {
        PreEcho p;
        p.histogram.assign(config.delay_decimation * (max_filter_lag + 1) / kBlockSize, 0);
        p.history.fill(-1);
        pre_echo_ = std::move(p);
    }
}

// A soft reset keeps significant_candidate_found_, so the stricter converged threshold goes on
// applying while the votes build up again.
void MatchedFilterLagAggregator::reset(bool hard) {
    std::fill(histogram_.begin(), histogram_.end(), 0);
    history_.fill(0);
    position_ = 0;
    if (pre_echo_) {
        std::fill(pre_echo_->histogram.begin(), pre_echo_->histogram.end(), 0);
        pre_echo_->history.fill(-1);
        pre_echo_->position = 0;
        pre_echo_->candidate = 0;
    }
    if (hard) significant_candidate_found_ = false;
}

std::optional<echo_path_delay::EchoPathDelay> MatchedFilterLagAggregator::aggregate(
    const std::optional<matched_filter::MatchedLag>& lag) {
    // A missing lag casts no vote and ages none, so the earlier votes stay as they are.
    if (!lag) return std::nullopt;

    if (pre_echo_) {
        PreEcho& p = *pre_echo_;
        const int last_bin = static_cast<int>(p.histogram.size()) - 1;
        // The headroom comes off before the shift: lag 200 with headroom 8 gives 192 >> 4 = bin
        // 12, which is later reported as 12 << 4 = 192.
        const int b =
            std::min(std::max(0, static_cast<int>(lag->pre_echo_lag) - headroom_) >> kBlockShift, last_bin);
        // A slot holding -1 has never been filled, so there is no vote to take back.
        if (p.history[p.position] != -1) --p.histogram[static_cast<std::size_t>(p.history[p.position])];
        p.history[p.position] = b;
        ++p.histogram[static_cast<std::size_t>(b)];
        p.position = (p.position + 1) % p.history.size();
        std::size_t chosen = 0;
        if (p.updates < kPreEchoScanUpdates) {
            ++p.updates;
            float weight = 1.0f;
            float best = -1.0f;
            // Early on, nearer windows are favoured: a peak of 13 in the second window counts as
            // 13 * 0.7 = 9.1 and loses to 10 in the first. Bins after the last full window are not
            // scanned.
            for (std::size_t start = 0; start + kScanWindow <= p.histogram.size(); start += kScanWindow) {
                const std::size_t peak = argmax_later(p.histogram, start, start + kScanWindow);
                const float value = static_cast<float>(p.histogram[peak]) * weight;
                if (value > best) {
                    best = value;
                    chosen = peak;
                }
                weight *= 0.7f;
            }
        } else {
            chosen = argmax_later(p.histogram, 0, p.histogram.size());
        }
        p.candidate = static_cast<int>(chosen) << kBlockShift;
    }

    --histogram_[static_cast<std::size_t>(history_[position_])];
    // Only the lower end is clamped, so the lag less the headroom must not exceed the
    // max_filter_lag given at construction.
    history_[position_] = std::max(0, static_cast<int>(lag->lag) - headroom_);
    ++histogram_[static_cast<std::size_t>(history_[position_])];
    position_ = (position_ + 1) % history_.size();
    candidate_ = static_cast<int>(argmax_later(histogram_, 0, histogram_.size()));

    const int count = histogram_[static_cast<std::size_t>(candidate_)];
    // Set before the test below, so a count above the converged threshold is reported as Refined
    // at once. With thresholds 5 and 20, a count of 8 gives Coarse at first, but nothing after a
    // significant candidate was found.
    significant_candidate_found_ = significant_candidate_found_ || count > threshold_converged_;
    if (count > threshold_converged_ || (count > threshold_initial_ && !significant_candidate_found_)) {
        const int reported = pre_echo_ ? pre_echo_->candidate : candidate_;
        return echo_path_delay::EchoPathDelay{static_cast<std::size_t>(reported),
                                              significant_candidate_found_
                                                  ? echo_path_delay::DelayEstimateQuality::Refined
                                                  : echo_path_delay::DelayEstimateQuality::Coarse};
    }
    return std::nullopt;
}

}  // namespace echowell_aec3::matched_filter_lag_aggregator
