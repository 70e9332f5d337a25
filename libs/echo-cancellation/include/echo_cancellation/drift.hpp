// Clock drift between microphone and reference: a straight line fitted to the
// bulk delay over time gives a drift ratio, and a windowed-sinc resampler
// takes the 16 kHz reference by that ratio so that the block canceller sees a
// still delay. The resampler's offset moves continuously and never jumps. Both run once per 10 ms frame on
// the canceller's thread and allocate nothing after construction.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echo_cancellation/delay.hpp"

namespace echo_cancellation::drift {

class DriftTracker {
public:
    // Once per frame, with the delay estimator's published estimate.
    void update(const delay::DelayEstimate& estimate);
    // Seconds per second, within ±0.002; 0 until a fit succeeds. A delay
    // that grows gives a negative ratio.
    double ratio() const { return ratio_; }
    void reset() { *this = DriftTracker{}; }

private:
    static constexpr std::size_t kPoints = 64;
    std::array<double, kPoints> times_{};
    std::array<double, kPoints> delays_{};
    std::uint64_t count_ = 0;
    std::uint64_t next_ = 0;
    double clock_ = 0.0;
    double ratio_ = 0.0;
    std::uint32_t frames_ = 0;
    std::uint32_t jumps_ = 0;
};

class RefResampler {
public:
    static constexpr std::size_t kPhases = 64;
    static constexpr std::size_t kTaps = 16;
    static constexpr std::size_t kHistory = 1024;
    static constexpr double kStartOffset = 96.0;  // samples behind the newest input
    // The range the interpolator's taps reach inside the history.
    static constexpr double kMinOffset = 12.0;
    static constexpr double kMaxOffset = 1008.0;

    explicit RefResampler(std::size_t frame);

    // Resamples one frame (exactly `frame` samples) in place.
    void process(std::span<float> samples, double ratio);
    // Clears the history, the read offset and the smoothed ratio.
    void reset();

    double read_offset() const { return read_offset_; }

private:
    std::vector<float> table_;    // (kPhases + 1) × kTaps, phase after phase
    std::vector<float> history_;  // kHistory + frame, oldest first
    std::size_t frame_;
    double read_offset_ = kStartOffset;
    double smoothed_ratio_ = 0.0;
};

}  // namespace echo_cancellation::drift
