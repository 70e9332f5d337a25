// A bank of NLMS matched filters of the decimated capture signal against the
// decimated render history; reports the lag of the best-matching filter, and
// with pre-echo detection an earlier lag where the echo already starts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "echowell_simd/simd_backend.hpp"

namespace echowell_aec3::matched_filter {

struct MatchedLag {
    std::size_t lag = 0;
    std::size_t pre_echo_lag = 0;
};

class MatchedFilter {
public:
    MatchedFilter(echowell_simd::SimdBackend backend, std::size_t sub_block_size,
                  std::size_t window_sub_blocks, std::size_t num_filters,
                  std::size_t alignment_shift_sub_blocks, bool detect_pre_echo, float excitation_limit,
                  float smoothing_fast, float smoothing_slow, float matching_threshold);

    // One capture sub-block against the render ring (newest first) read from
    // `read_position`.
    void update(std::span<const float> render_ring, std::size_t read_position, std::span<const float> capture,
                bool use_slow_smoothing);

    // Zeroes the taps and forgets the lags; with `clear_pre_echo` the
    // accumulated-error profiles and their update count restart too.
    void reset(bool clear_pre_echo);

    std::optional<MatchedLag> lag() const { return reported_lag_; }
    std::size_t max_filter_lag() const { return filters_.size() * shift_ + filter_length_; }
    std::span<const float> filter(std::size_t n) const { return filters_[n]; }

private:
    float run_core(std::size_t n, std::span<const float> x, std::size_t p0, std::span<const float> y,
                   float smoothing, float threshold_energy, bool accumulate_error, bool& updated);

    echowell_simd::SimdBackend backend_;
    std::size_t sub_block_;
    std::size_t filter_length_;
    std::size_t shift_;
    bool detect_pre_echo_;
    float excitation_limit_;
    float smoothing_fast_;
    float smoothing_slow_;
    float threshold_;
    std::vector<std::vector<float>> filters_;
    std::optional<std::size_t> winner_lag_;
    std::optional<MatchedLag> reported_lag_;
    std::int32_t last_winner_ = -1;
    std::vector<std::vector<float>> accumulated_error_;
    std::vector<float> instantaneous_error_;
    std::int32_t pre_echo_updates_ = 0;
    std::vector<float> scratch_;
};

}  // namespace echowell_aec3::matched_filter
