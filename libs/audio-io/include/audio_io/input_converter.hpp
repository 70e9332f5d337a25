// The processing thread's end of a capture path: turns the mono samples that
// the capture callback pushes at the device rate into frames of exactly one
// 48 kHz hop. A 48 kHz device passes straight through; any other rate goes
// through a fixed-output rate converter. It can also cut a grown backlog and
// hide the cut with a short raised-cosine crossfade.
// Owned by one thread (the processing thread); nothing allocates after create().
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio_io/error.hpp"
#include "audio_io/resample.hpp"
#include "audio_io/ring.hpp"
#include "audio_io/stats.hpp"

namespace audio_io::input_converter {

// Rate conversion state, present when the device does not run at 48 kHz.
struct Resampling {
    resample::SincResampler converter;  // fixed output of one hop
    std::vector<float> input;           // the converter's largest input per call
    double expected_per_hop = 0.0;      // device samples per hop (device rate × hop / 48000)
    bool aligned = false;               // set by the first produced frame
};

class InputConverter {
public:
    static std::expected<InputConverter, AudioIoError> create(ring::Consumer consumer,
                                                              std::uint32_t device_rate,
                                                              std::size_t frame_size,
                                                              std::shared_ptr<stats::StreamStats> stats);

    // Fills `frame` (exactly one hop; anything else stops the program) with the
    // next frame and answers true, or answers false, consuming nothing, while
    // too little input is buffered.
    bool next_frame(std::span<float> frame) noexcept;

    // Cuts the buffered backlog down to `keep_ms` (negative counts as 0) and
    // crossfades from the removed audio into what follows; answers the number
    // of device samples discarded.
    std::size_t trim_backlog_faded(float keep_ms) noexcept;

    // Device samples waiting in the capture ring.
    std::size_t buffered() const { return consumer_.available(); }

    // True when samples pass through without rate conversion (48 kHz device).
    bool bypass() const { return !resampling_.has_value(); }
    std::uint32_t device_rate() const { return device_rate_; }
    std::size_t frame_size() const { return hop_; }
    const std::shared_ptr<stats::StreamStats>& stats() const { return stats_; }

private:
    InputConverter(ring::Consumer consumer, std::uint32_t device_rate, std::size_t hop,
                   std::shared_ptr<stats::StreamStats> stats, std::optional<Resampling> resampling);
    void crossfade(std::span<float> samples) noexcept;

    std::vector<float> fade_;        // K samples: 5 ms at the device rate, at least 1
    std::size_t fade_length_ = 0;    // samples of fade_ the running crossfade uses; 0 = none
    std::size_t fade_position_ = 0;  // next fade_ index to blend
    std::optional<Resampling> resampling_;
    ring::Consumer consumer_;
    std::shared_ptr<stats::StreamStats> stats_;
    std::size_t hop_;
    std::uint32_t device_rate_;
};

}  // namespace audio_io::input_converter
