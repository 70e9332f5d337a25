// The device-listing child mode of the program: the process entry calls
// probe_main first, before anything else is set up.
#pragma once
#include <string_view>

namespace devices {

inline constexpr std::string_view LIST_DEVICES_FLAG = "--vlmx-list-devices";

// With `LIST_DEVICES_FLAG` as the first argument the process lists the
// devices, writes the device report line to standard output and exits 0 (3
// when its own 25 s watchdog fires first). Otherwise it returns at once.
void probe_main(int argc, char** argv);

}  // namespace devices
