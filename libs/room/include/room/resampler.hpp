#pragma once

#include "room/error.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

namespace room::jitter {

// One-channel asynchronous sinc resampler with a fixed output chunk and a
// variable input. The ratio is output rate over input rate; a change of ratio
// is ramped linearly over the next chunk, so it never clicks.
//
// The 64-tap kernel is precomputed at kPhases fractional positions per input
// sample (one table shared by every resampler of the process); an output
// between two positions blends the two dot products linearly. At 1024
// positions that blend is more exact than cubic interpolation over 64.
class Resampler {
public:
    static constexpr std::size_t kSincLength = 64;
    static constexpr std::size_t kPhases = 1024;

    static std::expected<Resampler, error::Error> create(std::size_t chunk, double max_relative_ratio);

    // Input samples the next `process` consumes.
    std::size_t input_needed() const;
    // The largest input any chunk can need.
    std::size_t max_input() const { return max_input_; }
    std::size_t chunk() const { return chunk_; }

    // Consumes exactly input_needed() samples and writes one chunk; returns the
    // samples produced (0 when the input or output size is wrong).
    std::size_t process(std::span<const float> input, std::span<float> output);

    // The ratio reached at the end of the next chunk; false (and unchanged)
    // outside [1 / max, max] or when not finite.
    bool set_ratio(double ratio);
    // Jumps to `ratio` at once.
    void set_ratio_now(double ratio);
    double ratio() const { return target_; }
    // Clears the delay line.
    void reset();

private:
    Resampler(std::size_t chunk, double max_relative_ratio);
    // The input step after output j ramps linearly from 1 / from to 1 / target
    // over a chunk, so output j's position has a closed form.
    struct Ramp {
        double first_step, half_slope;
        // Position of output j of the chunk relative to its first output.
        double offset(std::size_t j) const;
    };
    Ramp ramp() const;

    std::size_t chunk_;
    double max_ratio_;
    std::size_t max_input_;
    const float* table_;       // kPhases + 1 rows of kSincLength taps, shared, never freed
    std::vector<float> line_;  // past samples, then the input of the chunk
    double position_;          // of the next output, in input samples from the chunk's first
    double from_ = 1.0, target_ = 1.0;
};

}  // namespace room::jitter
