// The PipeWire side of a listed device: the connection it was listed on and
// the node a stream links to. Empty (no core) for a device of another host.
#pragma once
#include <memory>
#include <string>

namespace audio_io::pipewire {

class Core;

struct DeviceHandle {
    std::shared_ptr<Core> core;  // kept open while the device is held
    std::string name;            // node.name, the name pipewire-pulse shows
    bool is_sink = false;
};

}  // namespace audio_io::pipewire
