/*
 * Turns a user's device query into an index into a device list, and formats devices for messages.
 * The search goes from strict to loose: exact id, then whole name, then part of a name, and names
 * are compared in lower case. A stage that finds several devices reports them all instead of
 * choosing one.
 */
#include <fmt/format.h>

#include <vlmx/text.hpp>

#include "audio_io/device.hpp"

namespace audio_io::device {

std::string_view direction_text(Direction direction) {
    return direction == Direction::Input ? "input" : "output";
}

std::string DeviceFormat::text() const {
    return fmt::format("{} Hz, {} ch, {}", sample_rate, channels, sample_format_text(sample_format));
}

// Gives for example "Mic (default) [host:mic] 48000 Hz, 2 ch, " and then the sample format;
// without a default format the text ends at the bracket.
std::string candidate_text(const DeviceInfo& device) {
    std::string text =
        fmt::format("{}{} [{}]", device.name, device.is_default ? " (default)" : "", device.id);
    if (device.default_format) {
        text += ' ';
        text += device.default_format->text();
    }
    return text;
}

std::expected<std::size_t, AudioIoError> select_device_index(std::span<const DeviceInfo> devices,
                                                             Direction direction,
                                                             std::optional<std::string_view> query) {
    const std::string_view dir = direction_text(direction);
    // A missing, empty or blank query all mean the default device.
    const std::string_view trimmed = query ? vlmx::trim_white_space(*query) : std::string_view{};
    if (trimmed.empty()) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].is_default) return i;
        }
        return std::unexpected(AudioIoError::no_default_device(dir));
    }

    // Ids are compared with case intact and before names, so an id copied from a listing wins over
    // a device whose name happens to match.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].id == trimmed) return i;
    }

    const std::string wanted = vlmx::to_lower(trimmed);
    std::vector<std::string> names;
    names.reserve(devices.size());
    // Lowered names keep the order of the devices, so an index into one is valid for the other.
    for (const auto& device : devices) names.push_back(vlmx::to_lower(device.name));

    auto pick = [&](auto matches) -> std::expected<std::size_t, AudioIoError> {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (matches(names[i])) found.push_back(i);
        }
        if (found.size() == 1) return found.front();
        if (found.empty()) return std::unexpected(AudioIoError::no_match(dir, std::string(trimmed)));
        std::vector<std::string> candidates;
        for (std::size_t i : found) candidates.push_back(candidate_text(devices[i]));
        return std::unexpected(AudioIoError::ambiguous(dir, std::string(trimmed), std::move(candidates)));
    };

    auto whole = pick([&](const std::string& name) { return name == wanted; });
    // Only a lack of matches widens the search. With devices "USB" and "USB Audio", the query
    // "usb" picks the first by whole name, while "us" reaches the second search and is ambiguous.
    if (whole || !whole.error().is<error::NoMatch>()) return whole;
    return pick([&](const std::string& name) { return name.find(wanted) != std::string::npos; });
}

}  // namespace audio_io::device
