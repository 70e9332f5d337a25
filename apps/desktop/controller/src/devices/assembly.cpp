/*
 * Builds the device source the application uses: simulated devices as they are, or the real ones,
 * listed through a child process where one can be set up, behind a guard.
 */
#include "controller/devices/assembly.hpp"

#include "controller/devices/child.hpp"
#include "controller/devices/guarded.hpp"

namespace devices {

std::shared_ptr<DeviceSource> application_source(bool simulated) {
    if (simulated) return std::make_shared<SimulatedDevices>();
    auto real = std::make_shared<RealDevices>();
    std::shared_ptr<DeviceSource> listing = real;
    if (auto child = ChildDevices::for_this_program(CHILD_LIMIT, real)) {
        listing = std::make_shared<ChildDevices>(std::move(*child));
    }
    return std::make_shared<GuardedDevices>(std::move(listing), GUARD_LIMIT);
}

}  // namespace devices
