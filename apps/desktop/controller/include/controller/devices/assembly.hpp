// The application's one device source, built once at start-up and shared by
// the controller, the setup guide and the commands.
#pragma once
#include <chrono>
#include <memory>

#include "controller/devices/source.hpp"

namespace devices {

inline constexpr std::chrono::milliseconds CHILD_LIMIT{5000};
inline constexpr std::chrono::milliseconds GUARD_LIMIT{7000};

// Simulated: the two fixed devices. Otherwise in-process listing behind the
// listing child of this program (5 s) when the program can find itself,
// behind one shared lookup thread (7 s).
std::shared_ptr<DeviceSource> application_source(bool simulated);

}  // namespace devices
