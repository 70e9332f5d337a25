// The PulseAudio side of a listed device: the connection it was listed on and
// what a stream needs to open it in its own format without conversion.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace audio_io::pulse {

class Connection;

struct DeviceHandle {
    std::shared_ptr<Connection> connection;  // kept open while the device is held
    std::string name;                        // sink or source name
    std::uint32_t index = 0;
    bool is_sink = false;
    // The device's own sample spec and channel map (libpulse's values).
    int native_format = -1;  // pa_sample_format_t
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::array<std::int8_t, 32> channel_positions{};  // pa_channel_position_t per channel
};

}  // namespace audio_io::pulse
