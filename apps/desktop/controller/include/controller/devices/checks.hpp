// The checks the controller runs on the listed devices before it starts
// processing: choosing the devices the settings name, refusing a virtual
// input and a microphone that would hear the loudspeakers.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "controller/devices/records.hpp"

namespace devices {

// The row `query` (an id or a name) names among `rows`; an absent or blank
// query names the default row. `kind` is "input" or "output".
std::expected<DeviceInfo, std::string> pick(std::span<const DeviceInfo> rows,
                                            std::optional<std::string_view> query, std::string_view kind);

// Nothing when the devices may be used, else the problem for the user.
std::optional<std::string> check_devices(const Devices& devices, std::optional<std::string_view> input_query,
                                         std::optional<std::string_view> output_query, bool allow_feedback);

// The product's own output device (the virtual microphone's sink).
bool is_own_output(std::string_view id, std::string_view name);

// A virtual (loopback) input, whose audio would come back from our output.
bool is_virtual_input(std::string_view id, std::string_view name);

}  // namespace devices
