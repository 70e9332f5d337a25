// The part of opening a stream that capture and playback share.
#pragma once
#include <algorithm>
#include <cstring>
#include <expected>
#include <memory>

#include "audio_io/device.hpp"
#include "audio_io/pulse/stream.hpp"
#include "audio_io/stats.hpp"
#include "audio_io/stream_info.hpp"

namespace audio_io::detail {

// A typed callback body behind the byte-level stream callbacks.
class CallbackAdapter : public pulse::StreamCallbacks {
public:
    virtual ~CallbackAdapter() = default;
};

struct DeviceStream {
    StreamInfo info;
    std::shared_ptr<stats::StreamStats> stats;
    std::unique_ptr<CallbackAdapter> callbacks;
    std::unique_ptr<pulse::Stream> stream;  // declared last: closed before the callbacks go

    ~DeviceStream() { stream.reset(); }
};

// The stream configuration (rate, channels, honoured buffer request) and
// the filled StreamInfo, before anything is built.
StreamInfo stream_info_for(const device::AudioDevice& device, BufferRequest buffer, const device::DeviceFormat& format);

// Builds the stream for `info` with a 1-second time-out; the adapter runs its callbacks.
std::expected<std::unique_ptr<DeviceStream>, AudioIoError> open_device_stream(
    const device::AudioDevice& device, bool playback, StreamInfo info, std::shared_ptr<stats::StreamStats> stats,
    std::unique_ptr<CallbackAdapter> callbacks);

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

}  // namespace audio_io::detail
