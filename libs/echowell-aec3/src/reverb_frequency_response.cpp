/*
 * Models the frequency response of the reverberant tail as the direct-path response scaled by a
 * smoothed tail-to-direct energy ratio. Bin 0 is left out of that ratio.
 */
#include "echowell_aec3/reverb_frequency_response.hpp"

#include <algorithm>
#include <numeric>

namespace echowell_aec3::reverb_frequency_response {

void ReverbFrequencyResponse::update(const std::vector<PowerSpectrum>& h2, int filter_delay_blocks,
                                     const std::optional<float>& quality, bool stationary_block) {
    if (stationary_block || !quality || h2.empty()) return;
    const std::size_t delay =
        std::min(static_cast<std::size_t>(std::max(filter_delay_blocks, 0)), h2.size() - 1);
    const PowerSpectrum& direct = h2[delay];
    const PowerSpectrum& tail = h2.back();
    const float direct_energy = std::accumulate(direct.begin() + 1, direct.end(), 0.0f);
    const float ratio =
        direct_energy == 0.0f ? 0.0f : std::accumulate(tail.begin() + 1, tail.end(), 0.0f) / direct_energy;
    // Quality scales the step: at 0.5 the step is 0.1, so an average of 0.4 with a ratio of 0.2
    // becomes 0.38.
    average_decay_ += 0.2f * *quality * (ratio - average_decay_);

    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        tail_response_[k] = direct[k] * average_decay_;
        if (conservative_tail_) tail_response_[k] = std::max(tail[k], tail_response_[k]);
    }
    // Fills dips between neighbours in place, so a raised bin also lifts the next. The two end
    // bins stay as they are.
    for (std::size_t k = 1; k < 64; ++k) {
        tail_response_[k] =
            std::max(tail_response_[k], 0.5f * (tail_response_[k - 1] + tail_response_[k + 1]));
    }
}

}  // namespace echowell_aec3::reverb_frequency_response
