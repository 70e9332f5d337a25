// Listing on the PipeWire daemon: Audio/Sink nodes are outputs, Audio/Source
// nodes inputs. A sink's monitor is no node of its own, so no monitor is
// ever offered as a microphone.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_io/device.hpp"

namespace audio_io::pipewire {

// What every stream of this host is: 32-bit float at 48 kHz in the node's
// own channel count (the daemon converts), with the quanta it allows.
device::DeviceFormat stream_format(std::uint16_t node_channels);

std::expected<std::vector<device::AudioDevice>, AudioIoError> enumerate(device::Direction direction,
                                                                        std::string_view id_text);
std::expected<device::DeviceFormat, AudioIoError> query_default_format(const device::AudioDevice& device);
// The default device's description (its id when it has none), or nothing.
std::optional<std::string> default_device_name(device::Direction direction, std::string_view id_text);

}  // namespace audio_io::pipewire
