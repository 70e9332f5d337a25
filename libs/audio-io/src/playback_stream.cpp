#include "audio_io/playback.hpp"
#include "device_stream.hpp"

namespace audio_io::playback {
namespace {

template <typename T>
class PlaybackAdapter final : public detail::CallbackAdapter {
public:
    PlaybackAdapter(PlaybackSource sink, std::shared_ptr<stats::StreamStats> stats)
        : source_(std::move(sink)), stats_(std::move(stats)), frame_bytes_(sizeof(T) * source_.channels()) {}

    void on_data(std::span<std::byte> bytes) noexcept override {
        detail::with_typed<T, true>(bytes, frame_bytes_, [this](std::span<T> samples) {
            source_.fill_interleaved(samples);
        });
    }
    void on_error(const pulse::StreamError& error) noexcept override { stats::on_stream_error(*stats_, error); }

private:
    PlaybackSource source_;
    std::shared_ptr<stats::StreamStats> stats_;
    std::size_t frame_bytes_;
};

std::unique_ptr<detail::CallbackAdapter> make_adapter(device::SampleFormat format, PlaybackSource&& sink,
                                                      std::shared_ptr<stats::StreamStats> stats) {
    using device::SampleFormat;
    switch (format) {
        case SampleFormat::I8: return std::make_unique<PlaybackAdapter<std::int8_t>>(std::move(sink), stats);
        case SampleFormat::I16: return std::make_unique<PlaybackAdapter<std::int16_t>>(std::move(sink), stats);
        case SampleFormat::I24: return std::make_unique<PlaybackAdapter<sample::I24>>(std::move(sink), stats);
        case SampleFormat::I32: return std::make_unique<PlaybackAdapter<std::int32_t>>(std::move(sink), stats);
        case SampleFormat::I64: return std::make_unique<PlaybackAdapter<std::int64_t>>(std::move(sink), stats);
        case SampleFormat::U8: return std::make_unique<PlaybackAdapter<std::uint8_t>>(std::move(sink), stats);
        case SampleFormat::U16: return std::make_unique<PlaybackAdapter<std::uint16_t>>(std::move(sink), stats);
        case SampleFormat::U24: return std::make_unique<PlaybackAdapter<sample::U24>>(std::move(sink), stats);
        case SampleFormat::U32: return std::make_unique<PlaybackAdapter<std::uint32_t>>(std::move(sink), stats);
        case SampleFormat::U64: return std::make_unique<PlaybackAdapter<std::uint64_t>>(std::move(sink), stats);
        case SampleFormat::F32: return std::make_unique<PlaybackAdapter<float>>(std::move(sink), stats);
        case SampleFormat::F64: return std::make_unique<PlaybackAdapter<double>>(std::move(sink), stats);
        default: return nullptr;
    }
}

}  // namespace

PlaybackStream::PlaybackStream(std::unique_ptr<detail::DeviceStream> stream) : stream_(std::move(stream)) {}
PlaybackStream::PlaybackStream(PlaybackStream&&) noexcept = default;
PlaybackStream& PlaybackStream::operator=(PlaybackStream&&) noexcept = default;
PlaybackStream::~PlaybackStream() = default;

const StreamInfo& PlaybackStream::info() const { return stream_->info; }
const std::shared_ptr<stats::StreamStats>& PlaybackStream::stats() const { return stream_->stats; }

std::expected<void, AudioIoError> PlaybackStream::start() {
    if (auto started = stream_->stream->start(); !started) {
        return std::unexpected(AudioIoError::backend(started.error()));
    }
    return {};
}

std::expected<PlaybackStream, AudioIoError> open_playback_stream(const device::AudioDevice& device, PlaybackSource sink,
                                                               std::shared_ptr<stats::StreamStats> stats,
                                                               BufferRequest buffer,
                                                               const device::DeviceFormat& format) {
    StreamInfo info = detail::stream_info_for(device, buffer, format);
    if (device::is_dsd(format.sample_format)) {
        return std::unexpected(
            AudioIoError::unsupported_sample_format(std::string(device::sample_format_text(format.sample_format))));
    }
    auto adapter = make_adapter(format.sample_format, std::move(sink), stats);
    auto opened = detail::open_device_stream(device, true, std::move(info), std::move(stats), std::move(adapter));
    if (!opened) return std::unexpected(opened.error());
    return PlaybackStream(std::move(*opened));
}

}  // namespace audio_io::playback
