// Inspects the refined filter's impulse response 64 taps per block: finds the
// direct-path peak (the echo delay within the filter), tracks the echo path
// gain and decides whether the filter has been consistent long enough.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/config.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::filter_analyzer {

class FilterAnalyzer {
public:
    FilterAnalyzer(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    void reset();
    // Returns whether any filter is consistent; `max_gain` gets the largest gain.
    bool update(const std::vector<std::vector<float>>& impulse_responses,
                const render_buffer::RenderBuffer& render, float& max_gain);

    const std::vector<std::int32_t>& filter_delays_blocks() const { return filter_delays_blocks_; }
    std::int32_t min_filter_delay_blocks() const { return min_filter_delay_blocks_; }
    std::size_t filter_length_blocks() const { return state_[0].filter_length_blocks; }
    const std::vector<float>& highpassed_response(std::size_t ch) const { return highpassed_[ch]; }
    const std::vector<std::vector<float>>& highpassed_responses() const { return highpassed_; }

private:
    struct FilterAnalysisState {
        std::size_t peak_index = 0;
        std::size_t filter_length_blocks;
        std::size_t floor_low = 0;
        std::size_t floor_high = 0;
        std::uint64_t consistent_counter = 0;
        float floor_accumulator = 0.0f;
        float secondary_peak = 0.0f;
        float active_render_threshold;
        std::int32_t consistent_delay_reference = -10;
        bool significant_peak = false;
        float gain;
        bool consistent = false;
    };

    void analyze_channel(std::size_t ch, const std::vector<float>& h,
                         const render_buffer::RenderBuffer& render);

    std::vector<std::vector<float>> highpassed_;
    std::vector<FilterAnalysisState> state_;
    std::vector<std::int32_t> filter_delays_blocks_;
    std::uint64_t blocks_since_reset_ = 0;
    std::size_t region_start_ = 0;
    std::size_t region_end_ = 0;
    float default_gain_;
    std::int32_t min_filter_delay_blocks_ = 0;
    bool bounded_erl_;
};

}  // namespace echowell_aec3::filter_analyzer
