// The device lists as the web UI and the device-listing child see them: one
// row per device with its id, name, default flag and default format.
//
// These are the command contract's device records; they live here until the
// command records' module holds them, and then become aliases of those.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devices {

struct DeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;                     // JSON "isDefault"
    std::optional<std::uint32_t> sample_rate{};  // JSON "sampleRate"; null when unknown
    std::optional<std::uint16_t> channels{};     // null when unknown
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Devices {
    std::vector<DeviceInfo> inputs;
    std::vector<DeviceInfo> outputs;
    friend bool operator==(const Devices&, const Devices&) = default;
};

}  // namespace devices
