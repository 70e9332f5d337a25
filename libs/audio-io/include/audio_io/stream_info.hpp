// What opening a device stream asked of the server.
#pragma once
#include <cstdint>
#include <optional>

#include "audio_io/device.hpp"

namespace audio_io {

// The device buffer size to ask for: the device's default, or a fixed number
// of frames (used only inside the device's buffer-size range).
struct BufferRequest {
    std::optional<std::uint32_t> fixed_frames;

    static BufferRequest default_size() { return {}; }
    static BufferRequest fixed(std::uint32_t frames) { return {frames}; }
    bool is_fixed() const { return fixed_frames.has_value(); }
    friend bool operator==(const BufferRequest&, const BufferRequest&) = default;
};

struct StreamInfo {
    device::DeviceInfo device;
    BufferRequest buffer;  // as asked of the server: default, or the fixed size that was honoured
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    device::SampleFormat sample_format = device::SampleFormat::F32;
};

}  // namespace audio_io
