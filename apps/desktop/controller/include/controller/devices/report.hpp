// The device report: the one line the device-listing child writes, an object
// whose single member "Ok" holds the device lists or "Err" the error text.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "controller/devices/records.hpp"

namespace devices {

// A listing's outcome: the lists, or an error text for the user.
using DevicesResult = std::expected<Devices, std::string>;

// {"Ok":{...}} or {"Err":"..."}, compact, without a line end.
std::string write_report(const DevicesResult& result);

// Reads one report. Nothing when the text is not exactly one report (white
// space around it aside): malformed JSON, a missing or repeated key, a value
// of the wrong type or range, or anything but one "Ok" or "Err" member.
std::optional<DevicesResult> read_report(std::string_view text);

// The report of the last line (from the end back) that holds a complete one;
// nothing when no line does.
std::optional<DevicesResult> last_report(std::string_view output);

}  // namespace devices
