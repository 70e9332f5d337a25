/*
 * Opens a mono capture stream on a PipeWire sink and passes its samples, stamped with a capture
 * time, to a BlockReceiver. open() builds an Adapter, opens the stream with it as the callback
 * target, and then gives the adapter a pointer back to the stream, which on_data needs for its
 * timestamps. start() comes last, on the handle that open() returned. The receiver is held by
 * reference and must outlive the capture.
 */
#include "audio_io/monitor_capture.hpp"

#include "audio_core/pipeline/sample_rate.hpp"
#include "device_stream.hpp"
#include "pipewire/stream.hpp"

namespace audio_io::monitor {
namespace {

constexpr std::chrono::milliseconds kBuildTimeout{1000};
constexpr std::uint32_t kRate = audio_core::pipeline::kSampleRate;

class Adapter final : public pulse::StreamCallbacks {
public:
    explicit Adapter(BlockReceiver& receiver) : receiver_(receiver) {}
    void set_stream(const pipewire::Stream* stream) { stream_ = stream; }

    // The time of the first sample is asked for once per buffer, and each piece is stamped by its
    // distance from it. At a rate of 48000, a piece that begins at sample 480 gets the captured
    // time plus 10 ms.
    void on_data(std::span<std::byte> bytes) noexcept override {
        const std::uint64_t captured = stream_->capture_time_ns(bytes.size() / sizeof(float));
        std::uint64_t offset = 0;
        detail::with_typed<float, false>(bytes, sizeof(float), [&](std::span<float> samples) {
            receiver_.on_block(captured + offset * 1'000'000'000ull / kRate, samples);
            offset += samples.size();
        });
    }
    void on_error(const pulse::StreamError& error) noexcept override {
        if (error.kind == pulse::StreamErrorKind::DeviceNotAvailable) receiver_.on_ended(error.description);
    }

private:
    BlockReceiver& receiver_;
    const pipewire::Stream* stream_ = nullptr;
};

}  // namespace

// Both objects live on the heap, so moving a MonitorCapture leaves the addresses that the stream
// and the adapter hold of each other unchanged.
struct MonitorCapture::State {
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<pipewire::Stream> stream;  // declared last: closed before the adapter goes
};

MonitorCapture::MonitorCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
MonitorCapture::MonitorCapture(MonitorCapture&&) noexcept = default;
MonitorCapture& MonitorCapture::operator=(MonitorCapture&&) noexcept = default;
MonitorCapture::~MonitorCapture() = default;

std::expected<MonitorCapture, AudioIoError> MonitorCapture::open(const device::AudioDevice& output,
                                                                 BlockReceiver& receiver,
                                                                 std::uint32_t buffer_frames) {
    if (!output.on_pipewire() || !output.pipewire.is_sink) {
        return std::unexpected(AudioIoError::backend(
            fmt::format("{} is no output device of the PipeWire host", output.info.name)));
    }
    auto state = std::make_unique<State>();
    state->adapter = std::make_unique<Adapter>(receiver);
    const pipewire::StreamSpec spec{
        .playback = false, .rate = kRate, .channels = 1, .buffer_frames = buffer_frames};
    auto stream = pipewire::Stream::open(output.pipewire, spec, state->adapter.get(), kBuildTimeout);
    if (!stream) return std::unexpected(AudioIoError::backend(stream.error()));
    state->stream = std::move(*stream);
    state->adapter->set_stream(state->stream.get());
    return MonitorCapture(std::move(state));
}

std::expected<void, AudioIoError> MonitorCapture::start() {
    if (auto started = state_->stream->start(); !started)
        return std::unexpected(AudioIoError::backend(started.error()));
    return {};
}

// 0 also stands for a stream that has no latency figure to give.
std::uint64_t MonitorCapture::latency_ns() const {
    const auto frames = state_->stream->server_latency_frames();
    return frames ? std::uint64_t{*frames} * 1'000'000'000ull / kRate : 0;
}

std::uint32_t MonitorCapture::buffer_frames() const { return state_->stream->granted_buffer_frames(); }

}  // namespace audio_io::monitor
