/*
 * Examines the adaptive filters' impulse responses to find the echo path's delay and gain, and
 * whether that finding is stable. To spread the work, each update covers one region of up to a
 * block of taps, the same for all channels, and the peak and floor statistics build up over
 * successive calls. The overall result combines the channels: the largest gain, the smallest delay
 * and whether any channel is consistent.
 */
#include "echowell_aec3/filter_analyzer.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::filter_analyzer {
namespace {
constexpr std::uint64_t kGainFollowsPeakAfterBlocks = 1250;
constexpr std::uint64_t kConsistentBlocks = 375;
}  // namespace

FilterAnalyzer::FilterAnalyzer(const config::EchoCanceller3Config& config, std::size_t capture_channels)
    : highpassed_(capture_channels, std::vector<float>(kBlockSize * config.filter_refined.blocks, 0.0f)),
      filter_delays_blocks_(capture_channels, 0),
      default_gain_(config.echo_gain_default),
      bounded_erl_(config.erl_bounded) {
    FilterAnalysisState s;
    s.filter_length_blocks = config.filter_refined_start.blocks;
    s.active_render_threshold = config.active_render_limit * config.active_render_limit * kBlockSize;
    s.gain = config.echo_gain_default;
    state_.assign(capture_channels, s);
    // Reserves room for the longer of both filter lengths, so resizing during updates need not
    // allocate up to that size.
    const std::size_t max_taps =
        kBlockSize * std::max(config.filter_refined.blocks, config.filter_refined_start.blocks);
    for (auto& h : highpassed_) h.reserve(max_taps);
}

void FilterAnalyzer::reset() {
    blocks_since_reset_ = 0;
    region_start_ = region_end_ = 0;
    for (auto& s : state_) {
        s.peak_index = 0;
        s.gain = default_gain_;
        s.significant_peak = false;
        s.floor_low = s.floor_high = 0;
        s.consistent_counter = 0;
        s.floor_accumulator = 0.0f;
        s.secondary_peak = 0.0f;
        // No real delay is negative, so the first significant peak after a reset always sets a new
        // reference. The consistent flag itself is recomputed at the end of the next analysis.
        s.consistent_delay_reference = -10;
    }
    std::fill(filter_delays_blocks_.begin(), filter_delays_blocks_.end(), 0);
}

bool FilterAnalyzer::update(const std::vector<std::vector<float>>& h,
                            const render_buffer::RenderBuffer& render, float& max_gain) {
    ++blocks_since_reset_;
    const std::size_t length = h[0].size();
    // Continues behind the last region and wraps at the end. With 128 taps, the regions after a
    // reset are 1..64, 65..127, 0..63 and 64..127.
    region_start_ = region_end_ + 1 >= length ? 0 : region_end_ + 1;
    region_end_ = std::min(region_start_ + kBlockSize - 1, length > 0 ? length - 1 : 0);

    for (std::size_t ch = 0; ch < h.size(); ++ch) analyze_channel(ch, h[ch], render);

    bool any_consistent = false;
    max_gain = state_[0].gain;
    min_filter_delay_blocks_ = filter_delays_blocks_[0];
    for (std::size_t ch = 0; ch < state_.size(); ++ch) {
        any_consistent = any_consistent || state_[ch].consistent;
        max_gain = std::max(max_gain, state_[ch].gain);
        min_filter_delay_blocks_ = std::min(min_filter_delay_blocks_, filter_delays_blocks_[ch]);
    }
    return any_consistent;
}

void FilterAnalyzer::analyze_channel(std::size_t ch, const std::vector<float>& h,
                                     const render_buffer::RenderBuffer& render) {
    std::vector<float>& g = highpassed_[ch];
    g.resize(h.size(), 0.0f);
    if (g.empty()) return;
    const std::size_t start = region_start_;
    const std::size_t end = std::min(region_end_, g.size() - 1);
    std::fill(g.begin() + static_cast<long>(start), g.begin() + static_cast<long>(end) + 1, 0.0f);
    // Starts at tap 2 at the earliest because the filter reads two taps back. It reads the
    // unfiltered h, so region borders do not matter.
    for (std::size_t k = std::max<std::size_t>(2, start); k <= end; ++k) {
        g[k] += 0.7929742f * h[k] - 0.36072129f * h[k - 1] - 0.47047767f * h[k - 2];
    }

    FilterAnalysisState& s = state_[ch];
    const std::size_t n = g.size();
    // The old peak competes with the current region alone, which lets a peak from an earlier
    // region survive. The index is limited first, as the filter may have become shorter. A peak at
    // tap 130 means a delay of 2 blocks.
    std::size_t p = std::min(s.peak_index, n - 1);
    float m = g[p] * g[p];
    for (std::size_t k = start; k <= end; ++k) {
        if (g[k] * g[k] > m) {
            p = k;
            m = g[k] * g[k];
        }
    }
    s.peak_index = p;
    filter_delays_blocks_[ch] = static_cast<std::int32_t>(p / kBlockSize);
    const std::int32_t delay = filter_delays_blocks_[ch];

    const float peak_abs = std::fabs(g[p]);
    // Here the gain may fall as well as rise; before that it can only grow. A default gain of 0
    // stays 0 until this branch is reached. The consistent flag still stems from the previous
    // call.
    if (blocks_since_reset_ > kGainFollowsPeakAfterBlocks && s.consistent) {
        s.gain = peak_abs;
    } else if (s.gain != 0.0f) {
        s.gain = std::max(s.gain, peak_abs);
    }
    if (bounded_erl_ && s.gain != 0.0f) s.gain = std::max(s.gain, 0.01f);

    s.filter_length_blocks = static_cast<std::size_t>(static_cast<float>(h.size()) / 64.0f);

    // A new pass begins, with the floor limits fixed from the peak known now. For p = 200 and 832
    // taps, taps 136 to 327 around the peak are left out and the other 640 form the floor.
    if (start == 0) {
        s.floor_accumulator = 0.0f;
        s.secondary_peak = 0.0f;
        s.floor_low = p < 64 ? 0 : p - 64;
        s.floor_high = (n < 129 || p > n - 129) ? 0 : p + 128;
    }
    auto accumulate = [&s, &g](std::size_t k) {
        const float a = std::fabs(g[k]);
        s.floor_accumulator += a;
        s.secondary_peak = std::max(s.secondary_peak, a);
    };
    for (std::size_t k = start; k < std::min(end + 1, s.floor_low); ++k) accumulate(k);
    for (std::size_t k = std::max(s.floor_high, start); k <= end; ++k) accumulate(k);
    // Significance is judged once the pass reaches the last tap; until then the earlier verdict
    // stands. The peak must exceed ten times the mean floor and twice the largest value outside
    // the excluded range.
    if (end == n - 1) {
        const float floor = s.floor_accumulator / static_cast<float>(s.floor_low + n - s.floor_high);
        s.significant_peak = peak_abs > 10.0f * floor && peak_abs > 2.0f * s.secondary_peak;
    }

    if (s.significant_peak) {
        const block::Block& x = render.block(-static_cast<long>(delay));
        bool active = false;
        for (std::size_t c = 0; c < x.channels(); ++c) {
            float e = 0.0f;
            for (float v : x.view(0, c)) e += v * v;
            active = active || e > s.active_render_threshold;
        }
        // A steady delay counts only in blocks where a render channel is active, as silence proves
        // nothing about the echo path. A new delay starts over at 0, and a peak that is not
        // significant leaves the count unchanged.
        if (s.consistent_delay_reference == delay) {
            if (active) ++s.consistent_counter;
        } else {
            s.consistent_counter = 0;
            s.consistent_delay_reference = delay;
        }
    }
    s.consistent = s.consistent_counter > kConsistentBlocks;
}

}  // namespace echowell_aec3::filter_analyzer
