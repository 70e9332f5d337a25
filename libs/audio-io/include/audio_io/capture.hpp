// The device side of a capture path: the input callback mixes the device's
// interleaved samples to mono float and pushes them into the capture ring,
// whose other end is the input converter on the processing thread.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "audio_io/device.hpp"
#include "audio_io/error.hpp"
#include "audio_io/ring.hpp"
#include "audio_io/sample_format.hpp"
#include "audio_io/stats.hpp"
#include "audio_io/stream_info.hpp"

namespace audio_io::detail {
struct DeviceStream;
}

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

// An opened, not yet started capture stream. Dropping it stops and closes the
// stream and with it the callbacks.
class CaptureStream {
public:
    CaptureStream(CaptureStream&&) noexcept;
    CaptureStream& operator=(CaptureStream&&) noexcept;
    ~CaptureStream();

    const StreamInfo& info() const;
    const std::shared_ptr<stats::StreamStats>& stats() const;
    // Starts the callbacks. Control threads only.
    std::expected<void, AudioIoError> start();
    // Frames between the stream and its device as the server reports them
    // now (any thread); nothing where the host does not say (PulseAudio).
    std::optional<std::uint32_t> server_latency_frames() const;

private:
    friend std::expected<CaptureStream, AudioIoError> open_capture_stream(const device::AudioDevice&,
                                                                          CaptureSink,
                                                                          std::shared_ptr<stats::StreamStats>,
                                                                          BufferRequest,
                                                                          const device::DeviceFormat&);
    explicit CaptureStream(std::unique_ptr<audio_io::detail::DeviceStream> stream);
    std::unique_ptr<audio_io::detail::DeviceStream> stream_;
};

// Opens a capture stream on `device` in its default format `format`, whose
// input callback runs `sink`. `stats` is the same statistics record the sink
// holds (the error callback counts into it). A DSD format is
// UnsupportedSampleFormat; a stream the server does not accept within 1 s is
// Backend. A fixed buffer request outside the device's range is replaced by
// the default size. A callback is what the server delivered in one wake-up.
std::expected<CaptureStream, AudioIoError> open_capture_stream(const device::AudioDevice& device,
                                                               CaptureSink sink,
                                                               std::shared_ptr<stats::StreamStats> stats,
                                                               BufferRequest buffer,
                                                               const device::DeviceFormat& format);

}  // namespace audio_io::capture
