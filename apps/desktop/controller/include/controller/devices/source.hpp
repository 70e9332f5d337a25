// The one shared source of the device lists. Every implementation is safe to
// call from many threads at once and never lets a caller wait without bound.
#pragma once
#include <functional>
#include <string_view>

#include "controller/devices/report.hpp"

namespace devices {

// Called on any thread whenever the system's device list may have changed.
// It must not block.
using ChangeCallback = std::function<void()>;

class DeviceSource {
public:
    virtual ~DeviceSource() = default;

    virtual DevicesResult list() = 0;
    // Whether change notifications are in place. By default there are none
    // and the callback is dropped.
    virtual bool watch(ChangeCallback callback);
};

// Lists in process through the device layer (PulseAudio's sinks and sources).
class RealDevices final : public DeviceSource {
public:
    DevicesResult list() override;
    // Registers with the process-wide device-list watch.
    bool watch(ChangeCallback callback) override;
};

// The simulated virtual microphone: simulated mode's own output.
inline constexpr std::string_view kSimulatedOutputId = "simulated-output";

// The two fixed devices of simulated mode.
class SimulatedDevices final : public DeviceSource {
public:
    DevicesResult list() override;
};

}  // namespace devices
