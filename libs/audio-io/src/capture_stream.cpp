#include "audio_io/capture.hpp"
#include "device_stream.hpp"

namespace audio_io::capture {
namespace {

template <typename T>
class CaptureAdapter final : public detail::CallbackAdapter {
public:
    CaptureAdapter(CaptureSink sink, std::shared_ptr<stats::StreamStats> stats)
        : sink_(std::move(sink)), stats_(std::move(stats)), frame_bytes_(sizeof(T) * sink_.channels()) {}

    void on_data(std::span<std::byte> bytes) noexcept override {
        detail::with_typed<T, false>(bytes, frame_bytes_, [this](std::span<T> samples) {
            sink_.push_interleaved(std::span<const T>(samples));
        });
    }
    void on_error(const pulse::StreamError& error) noexcept override { stats::on_stream_error(*stats_, error); }

private:
    CaptureSink sink_;
    std::shared_ptr<stats::StreamStats> stats_;
    std::size_t frame_bytes_;
};

std::unique_ptr<detail::CallbackAdapter> make_adapter(device::SampleFormat format, CaptureSink&& sink,
                                                      std::shared_ptr<stats::StreamStats> stats) {
    using device::SampleFormat;
    switch (format) {
        case SampleFormat::I8: return std::make_unique<CaptureAdapter<std::int8_t>>(std::move(sink), stats);
        case SampleFormat::I16: return std::make_unique<CaptureAdapter<std::int16_t>>(std::move(sink), stats);
        case SampleFormat::I24: return std::make_unique<CaptureAdapter<sample::I24>>(std::move(sink), stats);
        case SampleFormat::I32: return std::make_unique<CaptureAdapter<std::int32_t>>(std::move(sink), stats);
        case SampleFormat::I64: return std::make_unique<CaptureAdapter<std::int64_t>>(std::move(sink), stats);
        case SampleFormat::U8: return std::make_unique<CaptureAdapter<std::uint8_t>>(std::move(sink), stats);
        case SampleFormat::U16: return std::make_unique<CaptureAdapter<std::uint16_t>>(std::move(sink), stats);
        case SampleFormat::U24: return std::make_unique<CaptureAdapter<sample::U24>>(std::move(sink), stats);
        case SampleFormat::U32: return std::make_unique<CaptureAdapter<std::uint32_t>>(std::move(sink), stats);
        case SampleFormat::U64: return std::make_unique<CaptureAdapter<std::uint64_t>>(std::move(sink), stats);
        case SampleFormat::F32: return std::make_unique<CaptureAdapter<float>>(std::move(sink), stats);
        case SampleFormat::F64: return std::make_unique<CaptureAdapter<double>>(std::move(sink), stats);
        default: return nullptr;
    }
}

}  // namespace

CaptureStream::CaptureStream(std::unique_ptr<detail::DeviceStream> stream) : stream_(std::move(stream)) {}
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
CaptureStream::~CaptureStream() = default;

const StreamInfo& CaptureStream::info() const { return stream_->info; }
const std::shared_ptr<stats::StreamStats>& CaptureStream::stats() const { return stream_->stats; }

std::expected<void, AudioIoError> CaptureStream::start() {
    if (auto started = stream_->stream->start(); !started) {
        return std::unexpected(AudioIoError::backend(started.error()));
    }
    return {};
}

std::expected<CaptureStream, AudioIoError> open_capture_stream(const device::AudioDevice& device, CaptureSink sink,
                                                               std::shared_ptr<stats::StreamStats> stats,
                                                               BufferRequest buffer,
                                                               const device::DeviceFormat& format) {
    StreamInfo info = detail::stream_info_for(device, buffer, format);
    if (device::is_dsd(format.sample_format)) {
        return std::unexpected(
            AudioIoError::unsupported_sample_format(std::string(device::sample_format_text(format.sample_format))));
    }
    auto adapter = make_adapter(format.sample_format, std::move(sink), stats);
    auto opened = detail::open_device_stream(device, false, std::move(info), std::move(stats), std::move(adapter));
    if (!opened) return std::unexpected(opened.error());
    return CaptureStream(std::move(*opened));
}

}  // namespace audio_io::capture
