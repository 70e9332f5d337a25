/*
 * Averages each element over the current input and up to blocks - 1 earlier ones kept in a ring of
 * slots. Each call also stores its input, so it must run once per block.
 */
#include "echowell_aec3/moving_average.hpp"

#include <algorithm>
#include <cassert>

namespace echowell_aec3::moving_average {

MovingAverage::MovingAverage(std::size_t elements, std::size_t blocks)
    : elements_(elements), history_blocks_(blocks - 1), history_(elements * (blocks - 1), 0.0f) {
    assert(blocks >= 1);
}

void MovingAverage::average(std::span<const float> input, std::span<float> output) {
    assert(input.size() == elements_ && output.size() == elements_);
    std::copy(input.begin(), input.end(), output.begin());
    for (std::size_t slot = 0; slot < history_blocks_; ++slot) {
        const float* h = history_.data() + slot * elements_;
        for (std::size_t k = 0; k < elements_; ++k) output[k] += h[k];
    }
    // Slots not yet filled are zero and left out of the divisor: with 4 blocks the scales run 1,
    // 1/2, 1/3, then stay at 1/4.
    const std::size_t count = filled_ + 1;
    const float scale = 1.0f / static_cast<float>(count);
    for (float& v : output) v *= scale;
    if (history_blocks_ > 0) {
        std::copy(input.begin(), input.end(), history_.begin() + static_cast<long>(write_slot_ * elements_));
        write_slot_ = (write_slot_ + 1) % history_blocks_;
    }
    filled_ = std::min(count, history_blocks_);
}

}  // namespace echowell_aec3::moving_average
