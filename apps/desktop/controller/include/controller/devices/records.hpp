// The device lists as the web UI and the device-listing child see them: the
// command contract's device records, named here for the device layer's code.
#pragma once
#include "records/devices.hpp"

namespace devices {

using DeviceInfo = api::DeviceInfo;
using Devices = api::Devices;

}  // namespace devices
