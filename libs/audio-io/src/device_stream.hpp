// The part of opening a stream that capture and playback share.
#pragma once
#include <algorithm>
#include <cstring>
#include <expected>
#include <memory>

#include <type_traits>

#include "audio_io/capture.hpp"
#include "audio_io/device.hpp"
#include "audio_io/playback.hpp"
#include "audio_io/stats.hpp"
#include "audio_io/stream_info.hpp"
#include "backend_stream.hpp"
#include "pulse/stream.hpp"
#include "sample_types.hpp"

namespace audio_io::detail {

// A typed callback body behind the byte-level stream callbacks (of either host).
class CallbackAdapter : public pulse::StreamCallbacks {
public:
    virtual ~CallbackAdapter() = default;
};

struct DeviceStream {
    StreamInfo info;
    std::shared_ptr<stats::StreamStats> stats;
    std::unique_ptr<CallbackAdapter> callbacks;
    std::unique_ptr<BackendStream> stream;  // declared last: closed before the callbacks go

    ~DeviceStream() { stream.reset(); }

    // Starts the callbacks. Control threads only.
    std::expected<void, AudioIoError> start();
};

// The stream configuration (rate, channels, honoured buffer request) and
// the filled StreamInfo, before anything is built.
StreamInfo stream_info_for(const device::AudioDevice& device, BufferRequest buffer,
                           const device::DeviceFormat& format);

// Builds the stream for `info` with a 1-second time-out; the adapter runs its
// callbacks.
std::expected<std::unique_ptr<DeviceStream>, AudioIoError> open_device_stream(
    const device::AudioDevice& device, bool playback, StreamInfo info,
    std::shared_ptr<stats::StreamStats> stats, std::unique_ptr<CallbackAdapter> callbacks);

// Views bytes as T samples; bytes that are, in principle, misaligned for T go
// through an aligned bounce buffer (copied back only when `write_back`: the
// server's record memory must not be written).
template <typename T, bool write_back, typename Body>
void with_typed(std::span<std::byte> bytes, std::size_t frame_bytes, Body&& body) noexcept {
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
        body(std::span<T>(reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)));
        return;
    }
    // Copy through an aligned bounce buffer in whole frames.
    alignas(16) std::byte bounce[4096];
    const std::size_t step = std::max<std::size_t>(1, sizeof bounce / frame_bytes) * frame_bytes;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        std::memcpy(bounce, bytes.data() + at, n);
        body(std::span<T>(reinterpret_cast<T*>(bounce), n / sizeof(T)));
        if constexpr (write_back) std::memcpy(bytes.data() + at, bounce, n);
    }
}

// Whether `End`, the callback side a stream runs, plays (PlaybackSource) or
// captures (CaptureSink).
template <typename End>
inline constexpr bool kPlaybackEnd = std::is_same_v<End, playback::PlaybackSource>;

// The callbacks of a stream whose samples are of type T: the data callback
// runs the body of `End` on the typed view of the server's bytes.
template <typename End, typename T>
class TypedCallbacks final : public CallbackAdapter {
public:
    TypedCallbacks(End end, std::shared_ptr<stats::StreamStats> stats)
        : end_(std::move(end)), stats_(std::move(stats)), frame_bytes_(sizeof(T) * end_.channels()) {}

    void on_data(std::span<std::byte> bytes) noexcept override {
        with_typed<T, kPlaybackEnd<End>>(bytes, frame_bytes_, [this](std::span<T> samples) {
            if constexpr (kPlaybackEnd<End>) {
                end_.fill_interleaved(samples);
            } else {
                end_.push_interleaved(std::span<const T>(samples));
            }
        });
    }
    void on_error(const pulse::StreamError& error) noexcept override {
        stats::on_stream_error(*stats_, error);
    }

private:
    End end_;
    std::shared_ptr<stats::StreamStats> stats_;
    std::size_t frame_bytes_;
};

// Opens a stream of either direction on `device` in its default format
// `format`, whose data callback runs `end` for the format's sample type.
template <typename End>
std::expected<std::unique_ptr<DeviceStream>, AudioIoError> open_typed_stream(
    const device::AudioDevice& device, End end, std::shared_ptr<stats::StreamStats> stats,
    BufferRequest buffer, const device::DeviceFormat& format) {
    StreamInfo info = stream_info_for(device, buffer, format);
    std::unique_ptr<CallbackAdapter> callbacks;
    switch (format.sample_format) {
#define VLMX_CALLBACKS_FOR(T)                                                        \
    case sample::Traits<T>::format:                                                  \
        callbacks = std::make_unique<TypedCallbacks<End, T>>(std::move(end), stats); \
        break;
        VLMX_AUDIO_IO_FOR_EACH_SAMPLE_TYPE(VLMX_CALLBACKS_FOR)
#undef VLMX_CALLBACKS_FOR
        default:  // the DSD kinds: nothing is built
            return std::unexpected(AudioIoError::unsupported_sample_format(
                std::string(device::sample_format_text(format.sample_format))));
    }
    return open_device_stream(device, kPlaybackEnd<End>, std::move(info), std::move(stats),
                              std::move(callbacks));
}

}  // namespace audio_io::detail
