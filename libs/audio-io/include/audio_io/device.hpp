// Device listing and selection: the devices of one direction with stable text
// ids, the device a user's query names, and the system default's name.
// Called on ordinary threads only, never from a device callback; no call
// keeps state: each asks the sound server afresh.
#pragma once
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "audio_io/error.hpp"
#include "audio_io/host.hpp"
#include "audio_io/pipewire/device_handle.hpp"
#include "audio_io/pulse/device_handle.hpp"
#include "audio_io/sample_format.hpp"

namespace audio_io::device {

enum class Direction : std::uint8_t { Input, Output };

// "input" or "output" (static text).
std::string_view direction_text(Direction direction);

struct BufferSizeRange {
    std::uint32_t min = 0;  // frames
    std::uint32_t max = 0;  // frames
    friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// A device's default stream format for one direction.
struct DeviceFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
    std::optional<BufferSizeRange> buffer_size;  // absent: unknown

    // "48000 Hz, 2 ch, f32"
    std::string text() const;
    friend bool operator==(const DeviceFormat&, const DeviceFormat&) = default;
};

// One listed device: a plain value.
struct DeviceInfo {
    std::string id;    // "pulseaudio:" + the sink or source name
    std::string name;  // the description; the id when there is none
    std::optional<DeviceFormat> default_format;
    Direction direction = Direction::Input;
    bool is_default = false;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// A listed device together with what opening a stream on it needs: the
// handle of the host it was listed on (the other one stays empty).
struct AudioDevice {
    DeviceInfo info;
    pulse::DeviceHandle handle;
    pipewire::DeviceHandle pipewire;

    bool on_pipewire() const { return pipewire.core != nullptr; }
};

// The devices of `direction` in the server's order. Monitor sources are not
// listed as inputs.
std::expected<std::vector<AudioDevice>, AudioIoError> enumerate(host::AudioHost host, Direction direction);

// The index of the device `query` names: exact id, then whole name (case-
// insensitive), then substring; no or a blank query picks the default device.
std::expected<std::size_t, AudioIoError> select_device_index(std::span<const DeviceInfo> devices,
                                                             Direction direction,
                                                             std::optional<std::string_view> query);

// enumerate + select_device_index; the chosen device is moved out of the list.
std::expected<AudioDevice, AudioIoError> find_device_on(host::AudioHost host, Direction direction,
                                                        std::optional<std::string_view> query);

// The device's default stream format for its direction as the server gives
// it now (the listed copy may be older): Backend when the device is gone or
// has no usable format.
std::expected<DeviceFormat, AudioIoError> query_default_format(const AudioDevice& device);

// The system default device's name, or nothing (never an error).
std::optional<std::string> default_device_name_on(host::AudioHost host, Direction direction);

// "Studio Mic (default) [pulseaudio:abc] 48000 Hz, 1 ch, f32": one entry of
// an ambiguity's candidate list.
std::string candidate_text(const DeviceInfo& device);

}  // namespace audio_io::device

template <>
struct fmt::formatter<audio_io::device::Direction> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(audio_io::device::Direction d, fmt::format_context& ctx) const {
        const std::string_view text = audio_io::device::direction_text(d);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<audio_io::device::DeviceFormat> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const audio_io::device::DeviceFormat& f, fmt::format_context& ctx) const {
        const std::string text = f.text();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
