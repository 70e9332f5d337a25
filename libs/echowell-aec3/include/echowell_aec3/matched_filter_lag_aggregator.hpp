// Stabilises the matched filters' lags with a histogram over the last 250
// lags, and reports a delay once one lag clearly dominates.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/echo_path_delay.hpp"
#include "echowell_aec3/matched_filter.hpp"

namespace echowell_aec3::matched_filter_lag_aggregator {

class MatchedFilterLagAggregator {
public:
    MatchedFilterLagAggregator(std::size_t max_filter_lag, const config::EchoCanceller3Config& config);

    // Clears histograms and histories; the significant-candidate flag only
    // when `hard`. The pre-echo part keeps its update count.
    void reset(bool hard);

    // Returns the aggregated delay in decimated samples, or none.
    std::optional<echo_path_delay::EchoPathDelay> aggregate(
        const std::optional<matched_filter::MatchedLag>& lag);

    int candidate() const { return candidate_; }
    bool significant_candidate_found() const { return significant_candidate_found_; }

private:
    struct PreEcho {
        std::vector<int> histogram;
        std::array<int, 250> history;
        std::size_t position = 0;
        int updates = 0;
        int candidate = 0;
    };

    std::vector<int> histogram_;
    std::array<int, 250> history_{};
    std::size_t position_ = 0;
    int candidate_ = -1;
    bool significant_candidate_found_ = false;
    int threshold_initial_;
    int threshold_converged_;
    int headroom_;
    std::optional<PreEcho> pre_echo_;
};

}  // namespace echowell_aec3::matched_filter_lag_aggregator
