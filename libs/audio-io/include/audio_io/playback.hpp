// The device side of a playback path: the output callback pops mono float
// samples from the playback ring, which the output converter fills on the
// processing thread, and writes each to every channel of the device buffer.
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

namespace audio_io::playback {

// The consumer end of the playback ring with the stream's statistics. The
// device callback (or a simulated device's thread) owns it.
class PlaybackSource {
public:
    // `channels` below 1 counts as 1.
    PlaybackSource(ring::Consumer consumer, std::shared_ptr<stats::StreamStats> stats,
                   std::uint16_t channels);

    // The body of the output callback: fills all of `buffer` (interleaved, of
    // the stream's sample type T). Frames the ring lacks, and a trailing
    // partial frame, are the type's silence. Real-time safe.
    template <typename T>
    void fill_interleaved(std::span<T> buffer) noexcept;

    std::uint16_t channels() const { return channels_; }
    const std::shared_ptr<stats::StreamStats>& stats() const { return stats_; }

private:
    ring::Consumer consumer_;
    std::shared_ptr<stats::StreamStats> stats_;
    std::uint16_t channels_;
};

// An opened, not yet started playback stream. Dropping it stops and closes
// the stream and with it the callbacks.
class PlaybackStream {
public:
    PlaybackStream(PlaybackStream&&) noexcept;
    PlaybackStream& operator=(PlaybackStream&&) noexcept;
    ~PlaybackStream();

    const StreamInfo& info() const;
    const std::shared_ptr<stats::StreamStats>& stats() const;
    // Starts the callbacks. Control threads only.
    std::expected<void, AudioIoError> start();
    // Frames between the stream and its device as the server reports them
    // now (any thread); nothing where the host does not say (PulseAudio).
    std::optional<std::uint32_t> server_latency_frames() const;
    // The frames per callback the server granted, which may exceed the
    // buffer asked for (pipewire-pulse serves at least 256); 0 when unknown.
    std::uint32_t granted_callback_frames() const;

private:
    friend std::expected<PlaybackStream, AudioIoError> open_playback_stream(
        const device::AudioDevice&, PlaybackSource, std::shared_ptr<stats::StreamStats>, BufferRequest,
        const device::DeviceFormat&);
    explicit PlaybackStream(std::unique_ptr<audio_io::detail::DeviceStream> stream);
    std::unique_ptr<audio_io::detail::DeviceStream> stream_;
};

// Opens a playback stream on `device` in its default format `format`, whose
// output callback runs `source`; otherwise as open_capture_stream.
std::expected<PlaybackStream, AudioIoError> open_playback_stream(const device::AudioDevice& device,
                                                                 PlaybackSource source,
                                                                 std::shared_ptr<stats::StreamStats> stats,
                                                                 BufferRequest buffer,
                                                                 const device::DeviceFormat& format);

}  // namespace audio_io::playback
