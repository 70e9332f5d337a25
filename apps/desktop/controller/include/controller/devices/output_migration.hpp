// Moving the output setting to the product's own output device once that
// device is present: call applications read the virtual microphone fed by it.
#pragma once
#include <optional>
#include <string>

#include "controller/devices/records.hpp"
#include "session/settings.hpp"

namespace startup {

// When the lists hold our own output, the settings name another output and
// keepOutput is off: points outputDevice at our own output and answers the
// log line. Otherwise changes nothing and answers none.
std::optional<std::string> migrate_output_device(session::settings::Settings& settings,
                                                 const devices::Devices& devices);

}  // namespace startup
