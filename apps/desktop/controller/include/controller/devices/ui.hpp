// The device lists the web UI gets: the cache until audio is ready, then the
// source's lists, falling back on the cache when a listing fails.
#pragma once
#include "controller/devices/devwatch_readiness.hpp"
#include "controller/devices/source.hpp"

namespace devices {

DevicesResult list_devices_for_ui(devwatch::Readiness& readiness, DeviceSource& source);

}  // namespace devices
