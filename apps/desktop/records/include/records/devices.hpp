// The device lists as the page and the device-listing child see them, with
// the strict reader used for the child's report: a key given twice makes it
// unreadable, unknown keys are skipped.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_writer.hpp"

namespace api {

struct DeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;

    void write(JsonWriter& w) const;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Devices {
    std::vector<DeviceInfo> inputs;
    std::vector<DeviceInfo> outputs;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const Devices&, const Devices&) = default;
};

// Parses JSON text, refusing any object that names a key twice (at any depth).
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// Reads a value already parsed with parse_json_strict.
std::expected<DeviceInfo, std::string> device_info_from_json(const nlohmann::json& value);
std::expected<Devices, std::string> devices_from_json(const nlohmann::json& value);

// Both steps on a text.
std::expected<Devices, std::string> parse_devices(std::string_view text);

}  // namespace api
