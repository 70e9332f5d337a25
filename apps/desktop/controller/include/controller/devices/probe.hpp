// The device-listing child mode of the program: the process entry calls
// probe_main first, before anything else is set up.
#pragma once
#include <chrono>
#include <functional>
#include <string_view>

#include "controller/devices/report.hpp"

namespace devices {

inline constexpr std::string_view LIST_DEVICES_FLAG = "--vlmx-list-devices";
// A listing stuck in the sound server ends the child on its own, even when
// the parent that should kill it is gone.
inline constexpr std::chrono::milliseconds CHILD_WATCHDOG = std::chrono::seconds(25);

// With `LIST_DEVICES_FLAG` as the first argument the process lists the
// devices, writes the device report line to standard output and exits 0 (3
// when its own watchdog fires first). Otherwise it returns at once.
void probe_main(int argc, char** argv);

// The child's work with the listing and the watchdog given: never returns.
[[noreturn]] void probe_run(const std::function<DevicesResult()>& list, std::chrono::milliseconds watchdog);

}  // namespace devices
