// Linear-phase low-pass filters between the frame rate (32 or 48 kHz) and the
// canceller's 16 kHz: a decimator that takes every factor-th filtered sample
// and a polyphase interpolator that brings results back up. Histories are
// sized at construction; process() allocates nothing.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace echo_cancellation::fir {

// Kaiser-windowed sinc low-pass with an 8 kHz cutoff at factor × 16 kHz:
// one tap (identity) for factor 1, 49 taps for factor 2, 97 otherwise.
// Symmetric, summing to 1.
std::vector<float> lowpass_for(std::size_t factor);

class Decimator {
public:
    // `frame` is the input frame length at the high rate.
    Decimator(std::size_t factor, std::size_t frame);

    // Writes output.size() samples from input.size() = factor × output.size().
    void process(std::span<const float> input, std::span<float> output);
    void reset();

    std::span<const float> taps() const { return taps_; }

private:
    std::vector<float> taps_;
    std::vector<float> history_;  // taps − 1 + frame samples
    std::size_t factor_;
};

class Interpolator {
public:
    // `frame` is the input frame length at the low rate.
    Interpolator(std::size_t factor, std::size_t frame);

    // Writes factor × input.size() samples.
    void process(std::span<const float> input, std::span<float> output);
    void reset();

private:
    std::vector<std::vector<float>> phases_;  // factor phases of L coefficients
    std::vector<float> history_;              // frame + L − 1 samples
    std::size_t factor_;
    std::size_t length_;  // L = ceil(taps / factor)
};

}  // namespace echo_cancellation::fir
