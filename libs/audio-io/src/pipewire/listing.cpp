#include "listing.hpp"

#include <fmt/format.h>

#include "core.hpp"

namespace audio_io::pipewire {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::uint32_t kRate = 48000;
// The daemon's default quantum limits (default.clock.min-quantum, max-quantum).
constexpr device::BufferSizeRange kQuanta{32, 2048};
// A node that does not say how many channels it has is taken as stereo.
constexpr std::uint16_t kUnsaidChannels = 2;

}  // namespace

device::DeviceFormat stream_format(std::uint16_t node_channels) {
    return {kRate, node_channels != 0 ? node_channels : kUnsaidChannels, device::SampleFormat::F32, kQuanta};
}

std::expected<std::vector<device::AudioDevice>, AudioIoError> enumerate(device::Direction direction,
                                                                        std::string_view id_text) {
    auto core = Core::shared(kConnectTimeout);
    if (!core) return std::unexpected(AudioIoError::backend(core.error()));
    const bool sinks = direction == device::Direction::Output;
    std::vector<device::AudioDevice> devices;
    Core::Lock lock(**core);
    const auto default_name = (*core)->default_name(sinks);
    for (auto& node : (*core)->nodes(sinks)) {
        if (node.name.empty()) continue;
        device::AudioDevice d;
        d.info.id = fmt::format("{}:{}", id_text, node.name);
        d.info.name = node.description.empty() ? d.info.id : node.description;
        d.info.default_format = stream_format(node.channels);
        d.info.direction = direction;
        d.info.is_default = default_name && *default_name == node.name;
        d.pipewire = {*core, std::move(node.name), sinks};
        devices.push_back(std::move(d));
    }
    return devices;
}

std::expected<device::DeviceFormat, AudioIoError> query_default_format(const device::AudioDevice& device) {
    Core& c = *device.pipewire.core;
    Core::Lock lock(c);
    if (!c.ready()) {
        return std::unexpected(
            AudioIoError::backend(fmt::format("the PipeWire connection is gone: {}", c.error_text())));
    }
    // The listing may be old: two round trips bring the registry up to now
    // (the first a node that came back since, the second its channels).
    if (!c.sync(kConnectTimeout) || !c.sync(kConnectTimeout)) {
        return std::unexpected(AudioIoError::backend(
            c.ready()
                ? fmt::format("the PipeWire daemon did not answer within {} ms", kConnectTimeout.count())
                : fmt::format("the PipeWire connection is gone: {}", c.error_text())));
    }
    const auto node = c.node(device.pipewire.is_sink, device.pipewire.name);
    if (!node) {
        return std::unexpected(AudioIoError::backend(fmt::format("could not read the {} {}: it is gone",
                                                                 device.pipewire.is_sink ? "sink" : "source",
                                                                 device.pipewire.name)));
    }
    return stream_format(node->channels);
}

std::optional<std::string> default_device_name(device::Direction direction, std::string_view id_text) {
    auto core = Core::shared(kConnectTimeout);
    if (!core) return std::nullopt;
    const bool sinks = direction == device::Direction::Output;
    Core::Lock lock(**core);
    const auto name = (*core)->default_name(sinks);
    if (!name) return std::nullopt;
    // A sink as the default source is its monitor: no microphone, so no default either.
    if (!sinks && (*core)->node(true, *name)) return std::nullopt;
    if (const auto node = (*core)->node(sinks, *name); node && !node->description.empty())
        return node->description;
    return fmt::format("{}:{}", id_text, *name);
}

}  // namespace audio_io::pipewire
