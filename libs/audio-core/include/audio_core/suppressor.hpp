// The noise suppressors' common interface: the pipeline runs noise removal
// through it without knowing which model is behind it. A suppressor is moved
// into the pipeline and used only by the thread that owns the pipeline; none
// of its operations may block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vlmx/error.hpp"

namespace audio_core::suppressor {

// A message with an optional chain of causes; the pipeline keeps
// full_text() (message and causes joined by ": ").
using SuppressorError = vlmx::Error;

class NoiseSuppressor {
public:
    virtual ~NoiseSuppressor() = default;

    // Name shown in messages.
    virtual std::string_view name() const = 0;
    // Sample rate the suppressor needs; the pipeline accepts only 48000.
    virtual std::uint32_t sample_rate() const = 0;
    // Samples per process() call; never 0 for a usable suppressor.
    virtual std::size_t hop_size() const = 0;
    // Samples by which the output lags the input.
    virtual std::size_t delay_samples() const = 0;
    // Hops needed after a start before the output is used.
    virtual std::size_t warmup_frames() const = 0;
    // Takes an attenuation limit in dB.
    virtual void set_attenuation_limit_db(float db) = 0;
    // Denoises one hop: both slices are exactly hop_size() samples. Runs on
    // the processing thread; the success path must not allocate or lock.
    virtual std::expected<void, SuppressorError> process(std::span<const float> input,
                                                         std::span<float> output) = 0;
    // Hops whose input reached full scale (possible clipping). process()
    // only counts them: the pipeline's owner reads the count between hops and
    // tells the user from a control thread.
    virtual std::uint64_t clipped_input_hops() const { return 0; }
};

}  // namespace audio_core::suppressor
