// Look-ahead peak limiter, the chain's last level stage: delays the signal by
// its look-ahead and keeps every output sample within the ceiling without
// clicks. Built on a control thread; process() runs on the processing thread
// and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio_core::limiter {

class Limiter {
public:
    // `lookahead` samples (at least 1 is used); a ceiling above 0 dB counts as 0 dB.
    Limiter(std::size_t lookahead, float ceiling_db, float release_ms);

    // Limits `samples` in place; returns the lowest gain applied (1 when none,
    // and for an empty slice). Non-finite samples enter as 0.
    float process(std::span<float> samples);

    // The delay the limiter adds, in samples.
    std::size_t lookahead() const { return delay_.size(); }
    float ceiling() const { return ceiling_; }

private:
    // The smallest gain needed over the window of the current sample and the
    // N before it, kept as a monotonic queue (a ring of at most N + 1 entries
    // with increasing needs), so each sample costs O(1) instead of a scan.
    struct Need {
        std::uint64_t sample;
        float gain;
    };
    std::vector<Need> needs_;
    std::size_t needs_head_ = 0;
    std::size_t needs_size_ = 0;
    std::uint64_t sample_ = 0;
    // The last N + 1 smoothed gains; their mean is applied.
    std::vector<float> history_;
    std::vector<float> delay_;  // N samples
    double history_sum_;        // double, so the running sum does not drift
    std::size_t ring_pos_ = 0;
    std::size_t delay_pos_ = 0;
    float ceiling_;
    float gain_ = 1.0f;
    float release_coeff_;
};

}  // namespace audio_core::limiter
