// What a running PulseAudio stream reports besides its data.
#pragma once
#include <cstdint>
#include <string_view>

namespace audio_io::pulse {

enum class StreamErrorKind : std::uint8_t {
    DeviceNotAvailable,  // the sink or source disappeared, or the server connection broke
    BufferXrun,          // the server saw an underflow (playback) or overflow (capture)
    Other,
};

struct StreamError {
    StreamErrorKind kind;
    std::string_view description;  // static text
};

}  // namespace audio_io::pulse
