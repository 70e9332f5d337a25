// The output warning: our own output device is installed, but the chosen
// output is another device, so call applications reading the virtual
// microphone would hear nothing of the cleaned voice.
#pragma once
#include <optional>
#include <string>

#include "controller/devices/records.hpp"
#include "records/app_state.hpp"
#include "session/settings.hpp"

namespace startup {

// The first output device that is our own, or none.
std::optional<devices::DeviceInfo> own_output(const devices::Devices& devices);

// The chosen output is the running engine's output, else the settings' one.
// None when no own output is listed, nothing is chosen, or the chosen output
// is our own.
std::optional<api::OutputIssue> output_issue(const session::settings::Settings& settings,
                                             const devices::Devices& devices,
                                             const std::optional<std::string>& running_output);

}  // namespace startup
