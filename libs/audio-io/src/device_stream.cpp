/*
 * Builds and starts a device stream on whichever of the two hosts the device belongs to. The
 * configuration is settled first, as a StreamInfo; it is then translated into the backend's own
 * specification, and the opened stream is stored beside the callbacks it runs. Backend failures
 * arrive as strings and leave as AudioIoError values.
 */
#include "device_stream.hpp"

#include <fmt/format.h>

#include "pipewire/stream.hpp"
#include "pulse/server_devices.hpp"

namespace audio_io::detail {
namespace {

constexpr std::chrono::milliseconds kBuildTimeout{1000};

}  // namespace

// Decides what is reported as well as what is opened: a buffer request that cannot be met is
// replaced here, so the info shows the default and not the refused size.
StreamInfo stream_info_for(const device::AudioDevice& device, BufferRequest buffer,
                           const device::DeviceFormat& format) {
    StreamInfo info;
    info.device = device.info;
    info.sample_rate = format.sample_rate;
    info.channels = format.channels;
    info.sample_format = format.sample_format;
    // The limits are inclusive. With a range of 64 to 4096, a request for 256 is kept and one for
    // 8192 falls back to the default size, as do a request for 0 frames and a format without a
    // known range.
    const bool honoured = buffer.fixed_frames && *buffer.fixed_frames != 0 && format.buffer_size &&
                          format.buffer_size->min <= *buffer.fixed_frames &&
                          *buffer.fixed_frames <= format.buffer_size->max;
    info.buffer = honoured ? buffer : BufferRequest::default_size();
    return info;
}

std::expected<void, AudioIoError> DeviceStream::start() {
    if (auto started = stream->start(); !started)
        return std::unexpected(AudioIoError::backend(started.error()));
    return {};
}

namespace {

std::expected<std::unique_ptr<BackendStream>, std::string> open_pipewire_stream(
    const device::AudioDevice& device, bool playback, const StreamInfo& info, CallbackAdapter* callbacks) {
    // Checked before the specification is built, because it has no field for a sample format.
    if (info.sample_format != device::SampleFormat::F32) {
        return std::unexpected(fmt::format("PipeWire streams carry f32 here, not {}",
                                           device::sample_format_text(info.sample_format)));
    }
    pipewire::StreamSpec spec;
    spec.playback = playback;
    spec.rate = info.sample_rate;
    spec.channels = info.channels;
    // Without a fixed size, the default derived from the sample rate is used, the same one as for
    // PulseAudio.
    spec.buffer_frames = info.buffer.fixed_frames.value_or(pulse::default_buffer_frames(info.sample_rate));
    auto stream = pipewire::Stream::open(device.pipewire, spec, callbacks, kBuildTimeout);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::unique_ptr<BackendStream>(std::move(*stream));
}

}  // namespace

std::expected<std::unique_ptr<DeviceStream>, AudioIoError> open_device_stream(
    const device::AudioDevice& device, bool playback, StreamInfo info,
    std::shared_ptr<stats::StreamStats> stats, std::unique_ptr<CallbackAdapter> callbacks) {
    if (device.on_pipewire()) {
        auto out = std::make_unique<DeviceStream>();
        out->stats = std::move(stats);
        // The backend only gets a raw pointer to the callbacks, so their owner is in place before
        // the stream is opened. If opening fails, both go away together with out.
        out->callbacks = std::move(callbacks);
        auto stream = open_pipewire_stream(device, playback, info, out->callbacks.get());
        if (!stream) return std::unexpected(AudioIoError::backend(stream.error()));
        // Moved only now, since opening the stream still had to read the info.
        out->info = std::move(info);
        out->stream = std::move(*stream);
        return out;
    }
    const auto format = pulse::pulse_format_of(info.sample_format);
    if (!format) {
        return std::unexpected(AudioIoError::backend(fmt::format(
            "PulseAudio has no sample format {}", device::sample_format_text(info.sample_format))));
    }
    // This has to come before the cast to 8 bits below, which would turn 258 channels into 2.
    if (info.channels > PA_CHANNELS_MAX) {
        return std::unexpected(
            AudioIoError::backend(fmt::format("PulseAudio has no {}-channel streams", info.channels)));
    }
    pulse::StreamSpec spec;
    spec.playback = playback;
    spec.format = *format;
    spec.rate = info.sample_rate;
    spec.channels = static_cast<std::uint8_t>(info.channels);
    spec.buffer_frames = info.buffer.fixed_frames.value_or(pulse::default_buffer_frames(info.sample_rate));

    auto out = std::make_unique<DeviceStream>();
    // The specification has been filled by now, so the info can be given away.
    out->info = std::move(info);
    out->stats = std::move(stats);
    out->callbacks = std::move(callbacks);
    auto stream = pulse::Stream::open(device.handle, spec, out->callbacks.get(), kBuildTimeout);
    if (!stream) return std::unexpected(AudioIoError::backend(stream.error()));
    out->stream = std::move(*stream);
    return out;
}

}  // namespace audio_io::detail
