// The device side of a capture path: the input callback mixes the device's
// interleaved samples to mono float and pushes them into the capture ring,
// whose other end is the input converter on the processing thread.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "audio_io/ring.hpp"
#include "audio_io/sample_format.hpp"
#include "audio_io/stats.hpp"

namespace audio_io::capture {

// The producer end of the capture ring with the stream's statistics. The
// device callback (or a simulated device's thread) owns it.
class CaptureSink {
public:
    // `channels` below 1 counts as 1.
    CaptureSink(ring::Producer producer, std::shared_ptr<stats::StreamStats> stats, std::uint16_t channels);

    // The body of the input callback, for the stream's sample type T (one of
    // the twelve PCM types of audio_io/sample_format.hpp). Whole frames only;
    // what does not fit into the ring is dropped (the newest samples) and
    // counted. Real-time safe: no lock, no allocation, only the wake-up.
    template <typename T>
    void push_interleaved(std::span<const T> samples) noexcept;

    std::uint16_t channels() const { return channels_; }
    const std::shared_ptr<stats::StreamStats>& stats() const { return stats_; }

private:
    ring::Producer producer_;
    std::shared_ptr<stats::StreamStats> stats_;
    std::uint16_t channels_;
};

}  // namespace audio_io::capture
