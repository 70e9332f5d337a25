#include "controller/devices/ui.hpp"

namespace devices {

DevicesResult list_devices_for_ui(devwatch::Readiness& readiness, DeviceSource& source) {
    if (readiness.status() != devwatch::AudioStatus::Ready) {
        // Nothing asks the audio system on the UI's behalf before it is ready.
        return readiness.cache().value_or(Devices{});
    }
    DevicesResult listed = source.list();
    if (listed) {
        readiness.store_cache(*listed);
        return listed;
    }
    if (auto cached = readiness.cache()) return std::move(*cached);
    return listed;
}

}  // namespace devices
