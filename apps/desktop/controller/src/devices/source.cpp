/*
 * Supplies the input and output devices, either from the audio system or as a fixed simulated
 * pair. The real source enumerates one direction at a time and turns the rows into DeviceInfo; its
 * change watch goes through the process-wide registry, where callbacks share one listener.
 */
#include "controller/devices/source.hpp"

#include <fmt/format.h>

#include <utility>

#include "audio_core/pipeline.hpp"
#include "audio_io/device.hpp"
#include "controller/devices/devwatch_registry.hpp"

namespace devices {
namespace {

using audio_io::device::Direction;

// The error text names the direction, since list passes it on unchanged.
std::expected<std::vector<DeviceInfo>, std::string> list_direction(Direction direction) {
    auto listed = audio_io::device::enumerate(audio_io::host::AudioHost::Auto, direction);
    if (!listed) {
        return std::unexpected(fmt::format("Could not list the {} devices: {}",
                                           audio_io::device::direction_text(direction),
                                           listed.error().message()));
    }
    std::vector<DeviceInfo> rows;
    rows.reserve(listed->size());
    for (const auto& device : *listed) {
        DeviceInfo row{.id = device.info.id,
                       .name = device.info.name,
                       .is_default = device.info.is_default,
                       .sample_rate = std::nullopt,
                       .channels = std::nullopt};
        // Without a default format, rate and channels stay empty instead of holding a made-up
        // number.
        if (const auto& format = device.info.default_format) {
            row.sample_rate = format->sample_rate;
            row.channels = format->channels;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// The fallback for a source without a watch of its own: the callback is dropped, and false tells
// the caller so.
bool DeviceSource::watch(ChangeCallback) { return false; }

// Both directions must succeed. If the outputs fail, the inputs already read are discarded, so
// that half a list is not taken for a whole one.
DevicesResult RealDevices::list() {
    auto inputs = list_direction(Direction::Input);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    auto outputs = list_direction(Direction::Output);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return Devices{.inputs = std::move(*inputs), .outputs = std::move(*outputs)};
}

// False means that the watch is not installed now. The callback is kept all the same and will be
// called if a later add manages to install it.
bool RealDevices::watch(ChangeCallback callback) {
    return devwatch::imp::registry().add(std::move(callback));
}

DevicesResult SimulatedDevices::list() {
    // The input is marked as default so that a lookup without a saved input still finds one. The
    // output's id is the constant by which virtualmic::inspect recognises it.
    return Devices{
        .inputs = {{.id = "simulated-input",
                    .name = "Simulated Microphone",
                    .is_default = true,
                    .sample_rate = audio_core::pipeline::Pipeline::kSampleRate,
                    .channels = 1}},
        .outputs = {{.id = std::string(kSimulatedOutputId),
                     .name = "Simulated Virtual Mic",
                     .is_default = true,
                     .sample_rate = audio_core::pipeline::Pipeline::kSampleRate,
                     .channels = 2}},
    };
}

}  // namespace devices
