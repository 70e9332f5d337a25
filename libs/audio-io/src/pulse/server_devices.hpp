// Reading the server's sinks, sources and default devices.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/device.hpp"
#include "connection.hpp"

namespace audio_io::pulse {

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kQueryTimeout{2000};

struct DeviceRecord {
    std::string name;
    std::string description;
    std::uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool is_monitor = false;
};

// The default sink's (or source's) name; nothing when the server has none.
std::expected<std::optional<std::string>, std::string> default_device_name(Connection& c, bool sink);

// Every sink (or source, monitors included) in the server's order.
std::expected<std::vector<DeviceRecord>, std::string> list_devices(Connection& c, bool sinks);

// The sink (or source) called `name`, as the server reports it now.
std::expected<DeviceRecord, std::string> find_device(Connection& c, bool sink, const std::string& name);

// The sample type our streams ask for on a device of this native format:
// the server converts packed 24-bit, A-law, μ-law and byte-swapped data.
std::optional<device::SampleFormat> sample_format_of(pa_sample_format_t format);
// The libpulse format for one of our sample types, if the server has one.
std::optional<pa_sample_format_t> pulse_format_of(device::SampleFormat format);

// The server clamps stream latencies to between 0.5 ms and 10 s.
device::BufferSizeRange buffer_size_range(std::uint32_t rate);
// What "the device's default buffer" means here: 10 ms of frames.
std::uint32_t default_buffer_frames(std::uint32_t rate);

}  // namespace audio_io::pulse
