// Classifies the listed devices into our own virtual microphone, BlackHole,
// VB-CABLE or the Linux pactl devices. A pure function of its inputs: it reads
// no system state, so every platform's rules can run anywhere.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "audio_io/device.hpp"
#include "virtual_mic/status.hpp"

namespace virtual_mic::detect {

// `platform` is a virtual_mic::Platform byte; any other value means an
// unsupported platform. Only id, name and direction of the devices are used.
status::VirtualMicStatus detect_for(std::uint8_t platform,
                                    std::span<const audio_io::device::DeviceInfo> devices);

// Whether an already lower-cased name names our speaker return.
bool is_speaker_return_name(std::string_view lowered);

// Lookups over one direction; none when nothing matches.
// The first device of `direction` whose name contains "vellumix virtual microphone".
const audio_io::device::DeviceInfo* windows_own_device(std::span<const audio_io::device::DeviceInfo> devices,
                                                       audio_io::device::Direction direction);

// The first BlackHole device of `direction`, preferring one with "2ch" in its name.
const audio_io::device::DeviceInfo* blackhole_device(std::span<const audio_io::device::DeviceInfo> devices,
                                                     audio_io::device::Direction direction);

}  // namespace virtual_mic::detect
