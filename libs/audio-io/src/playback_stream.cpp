/*
 * Gives callers a movable handle over one device stream. Opening passes the request to
 * detail::open_typed_stream and wraps what comes back, or hands its error on unchanged; afterwards
 * the handle only forwards to the object it owns. A moved-from handle holds no stream, so it may
 * only be destroyed or assigned to.
 */
#include "audio_io/playback.hpp"
#include "device_stream.hpp"

namespace audio_io::playback {

PlaybackStream::PlaybackStream(std::unique_ptr<detail::DeviceStream> stream) : stream_(std::move(stream)) {}
// Defaulted here, where device_stream.hpp is included, because destroying the owned stream needs
// its complete type.
PlaybackStream::PlaybackStream(PlaybackStream&&) noexcept = default;
PlaybackStream& PlaybackStream::operator=(PlaybackStream&&) noexcept = default;
PlaybackStream::~PlaybackStream() = default;

const StreamInfo& PlaybackStream::info() const { return stream_->info; }
const std::shared_ptr<stats::StreamStats>& PlaybackStream::stats() const { return stream_->stats; }
std::expected<void, AudioIoError> PlaybackStream::start() { return stream_->start(); }
// Without a backend stream the answer is nullopt; granted_callback_frames answers 0 in that case.
std::optional<std::uint32_t> PlaybackStream::server_latency_frames() const {
    return stream_->stream ? stream_->stream->server_latency_frames() : std::nullopt;
}
std::uint32_t PlaybackStream::granted_callback_frames() const {
    return stream_->stream ? stream_->stream->granted_buffer_frames() : 0;
}

std::expected<PlaybackStream, AudioIoError> open_playback_stream(const device::AudioDevice& device,
                                                                 PlaybackSource source,
                                                                 std::shared_ptr<stats::StreamStats> stats,
                                                                 BufferRequest buffer,
                                                                 const device::DeviceFormat& format) {
    auto opened = detail::open_typed_stream(device, std::move(source), std::move(stats), buffer, format);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return PlaybackStream(std::move(*opened));
}

}  // namespace audio_io::playback
