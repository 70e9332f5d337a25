/*
 * Wraps an opened device stream in a movable capture handle that owns it and forwards to it.
 * Opening moves the sink into the typed callbacks and only returns a handle once the stream is
 * built; no start is requested until start() is called.
 */
#include "audio_io/capture.hpp"
#include "device_stream.hpp"

namespace audio_io::capture {

CaptureStream::CaptureStream(std::unique_ptr<detail::DeviceStream> stream) : stream_(std::move(stream)) {}
// Defined here, where DeviceStream is a complete type, as unique_ptr needs in order to delete it.
// A moved-from handle holds null, so its accessors must not be called.
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
CaptureStream::~CaptureStream() = default;

const StreamInfo& CaptureStream::info() const { return stream_->info; }
const std::shared_ptr<stats::StreamStats>& CaptureStream::stats() const { return stream_->stats; }
std::expected<void, AudioIoError> CaptureStream::start() { return stream_->start(); }
std::optional<std::uint32_t> CaptureStream::server_latency_frames() const {
    return stream_->stream ? stream_->stream->server_latency_frames() : std::nullopt;
}

std::expected<CaptureStream, AudioIoError> open_capture_stream(const device::AudioDevice& device,
                                                               CaptureSink sink,
                                                               std::shared_ptr<stats::StreamStats> stats,
                                                               BufferRequest buffer,
                                                               const device::DeviceFormat& format) {
    // These stats receive the stream errors and are what stats() returns; the sample counters go
    // to the object the sink was constructed with.
    auto opened = detail::open_typed_stream(device, std::move(sink), std::move(stats), buffer, format);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return CaptureStream(std::move(*opened));
}

}  // namespace audio_io::capture
