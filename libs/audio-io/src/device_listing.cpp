// Listing on the PulseAudio server: sinks are outputs, sources that are not
// monitors are inputs. The PipeWire host lists its nodes in pipewire/.
#include <fmt/format.h>

#include <vlmx/log.hpp>

#include "audio_io/device.hpp"
#include "pipewire/listing.hpp"
#include "pulse/server_devices.hpp"

namespace audio_io::device {
namespace {

// Gives no value when the server's sample format has no counterpart here or the rate is 0. Callers
// treat that differently: enumerate still lists the device, query_default_format reports an error.
std::optional<DeviceFormat> format_of(const pulse::DeviceRecord& r) {
    const auto format = pulse::sample_format_of(r.spec.format);
    if (!format || r.spec.rate == 0) return std::nullopt;
    return DeviceFormat{r.spec.rate, r.spec.channels, *format, pulse::buffer_size_range(r.spec.rate)};
}

}  // namespace

std::expected<std::vector<AudioDevice>, AudioIoError> enumerate(host::AudioHost host, Direction direction) {
    const auto opened = host::open_host(host);
    if (!opened) return std::unexpected(opened.error());
    // PipeWire lists its own nodes and needs no PulseAudio connection. It gets the host's id text,
    // the same text that prefixes the ids built below.
    if (opened->kind() == host::AudioHost::PipeWire) return pipewire::enumerate(direction, opened->id_text());
    auto connection = pulse::Connection::open(pulse::kConnectTimeout);
    if (!connection) return std::unexpected(AudioIoError::backend(connection.error()));
    pulse::Connection& c = **connection;
    const bool sinks = direction == Direction::Output;

    std::vector<AudioDevice> devices;
    {
        // One lock covers both queries and the building of the list, and is released before the
        // result is returned.
        pulse::Connection::Lock lock(c);
        std::optional<std::string> default_id;
        // A failed or empty answer is not an error: the listing goes on and simply marks no device
        // as default. A failure of the list query itself does end the call.
        if (auto name = pulse::default_device_name(c, sinks); name && *name) {
            default_id = fmt::format("{}:{}", opened->id_text(), **name);
        }
        auto records = pulse::list_devices(c, sinks);
        if (!records) return std::unexpected(AudioIoError::backend(records.error()));

        // Taken by non-const reference because the name is moved out of the record further down.
        for (auto& r : *records) {
            if (r.is_monitor) continue;
            if (r.name.empty()) {
                vlmx::log::debug("audio_io::device", "skipping {} device without id: {}",
                                 direction_text(direction), "the device has no name");
                continue;
            }
            AudioDevice d;
            // The host prefix keeps ids of different hosts apart, and default_id is built with the
            // same pattern so that the two strings can be compared. This must come before r.name
            // is moved into the handle.
            d.info.id = fmt::format("{}:{}", opened->id_text(), r.name);
            // A device without a description shows its id, so the name is not left blank.
            d.info.name = r.description.empty() ? d.info.id : r.description;
            d.info.default_format = format_of(r);
            d.info.direction = direction;
            d.info.is_default = default_id && *default_id == d.info.id;
            // Each device shares ownership of the connection, which therefore outlives this call
            // and can be used again by query_default_format.
            d.handle.connection = *connection;
            d.handle.name = std::move(r.name);
            d.handle.index = r.index;
            d.handle.is_sink = sinks;
            d.handle.native_format = r.spec.format;
            d.handle.rate = r.spec.rate;
            d.handle.channels = r.map.channels;
            // Bounded by the channel map and by the handle's array; positions beyond the shorter
            // of the two keep their initial value.
            for (std::uint8_t i = 0; i < r.map.channels && i < d.handle.channel_positions.size(); ++i) {
                d.handle.channel_positions[i] = static_cast<std::int8_t>(r.map.map[i]);
            }
            devices.push_back(std::move(d));
        }
    }
    return devices;
}

// Builds the infos in the same order as the devices, so the index chosen by select_device_index is
// valid for both vectors. The chosen device is moved out and the others are discarded.
std::expected<AudioDevice, AudioIoError> find_device_on(host::AudioHost host, Direction direction,
                                                        std::optional<std::string_view> query) {
    auto devices = enumerate(host, direction);
    if (!devices) return std::unexpected(devices.error());
    std::vector<DeviceInfo> infos;
    infos.reserve(devices->size());
    for (const auto& d : *devices) infos.push_back(d.info);
    const auto index = select_device_index(infos, direction, query);
    if (!index) return std::unexpected(index.error());
    return std::move((*devices)[*index]);
}

// Asks the server again instead of returning info.default_format, so a rate or format changed
// since the listing is picked up. The device is looked up by its name, not by its index.
std::expected<DeviceFormat, AudioIoError> query_default_format(const AudioDevice& device) {
    const std::string_view direction = direction_text(device.info.direction);
    const auto no_format = [&] {
        return AudioIoError::backend(
            fmt::format("{} has no default {} configuration", device.info.name, direction));
    };
    if (device.on_pipewire()) return pipewire::query_default_format(device);
    if (!device.handle.connection) return std::unexpected(no_format());
    pulse::Connection& c = *device.handle.connection;
    pulse::Connection::Lock lock(c);
    // The connection may have died since the device was listed, so its state is checked under the
    // lock before anything is asked of it.
    if (!c.ready()) {
        return std::unexpected(
            AudioIoError::backend(fmt::format("the server connection is gone: {}", c.error_text())));
    }
    const auto record = pulse::find_device(c, device.handle.is_sink, device.handle.name);
    if (!record) return std::unexpected(AudioIoError::backend(record.error()));
    const auto format = format_of(*record);
    if (!format) return std::unexpected(no_format());
    return *format;
}

// Yields a text for display, not a key: the description if there is one, otherwise the prefixed
// id. Errors in opening the host, connecting or asking for the default name all come out as no
// value.
std::optional<std::string> default_device_name_on(host::AudioHost host, Direction direction) {
    const auto opened = host::open_host(host);
    if (!opened) return std::nullopt;
    if (opened->kind() == host::AudioHost::PipeWire)
        return pipewire::default_device_name(direction, opened->id_text());
    auto connection = pulse::Connection::open(pulse::kConnectTimeout);
    if (!connection) return std::nullopt;
    pulse::Connection& c = **connection;
    const bool sinks = direction == Direction::Output;
    pulse::Connection::Lock lock(c);
    const auto name = pulse::default_device_name(c, sinks);
    if (!name || !*name) return std::nullopt;
    const auto records = pulse::list_devices(c, sinks);
    // A failed list query is tolerated, since the name alone is enough for the fallback below.
    if (records) {
        for (const auto& r : *records) {
            if (r.name != **name) continue;
            // A monitor is not a microphone: it is not listed, so it is no default either.
            if (r.is_monitor) return std::nullopt;
            if (!r.description.empty()) return r.description;
        }
    }
    // Reached when the list failed, the default was not in it, or its description was empty.
    return fmt::format("{}:{}", opened->id_text(), **name);
}

}  // namespace audio_io::device
