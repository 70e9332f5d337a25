// Notices when the echo in the capture moved against the linear filter's
// prediction by a few samples at once (the reference slipped, the echo path
// stayed): a forgetting cross-correlation of the capture with the refined
// filter's echo estimate over ±kMaxShift samples peaks away from 0 while the
// prediction's shape still matches. Shifting the filter by that lag restores
// it in one block, where adapting again would take seconds. One per capture
// channel; allocates nothing after construction.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "echowell_aec3/aec3_common.hpp"

namespace echowell_aec3::alignment_step_detector {

class AlignmentStepDetector {
public:
    static constexpr int kMaxShift = 80;  // 5 ms at 16 kHz

    // One block of the capture and the refined filter's echo estimate of it.
    // Returns by how many samples the echo now arrives later than the filter
    // models (earlier when negative), or 0 while no step is established.
    int update(std::span<const float, kBlockSize> capture, std::span<const float, kBlockSize> echo_estimate);
    void reset();

private:
    static constexpr std::size_t kLags = 2 * kMaxShift + 1;
    // The capture kMaxShift samples late, so that both signs of lag look only
    // at estimates already made.
    std::array<float, kMaxShift + kBlockSize> capture_history_{};
    std::array<float, 2 * kMaxShift + kBlockSize> echo_history_{};
    std::array<float, kLags> correlation_{};
    float capture_energy_ = 0.0f;
    float echo_energy_ = 0.0f;
    int candidate_ = 0;
    int agreeing_blocks_ = 0;
    int blocks_seen_ = 0;
};

}  // namespace echowell_aec3::alignment_step_detector
