// A controller configuration on simulated devices that keeps its settings,
// presets and recordings in one folder: for benchmarks, tools and tests that
// drive the controller without the application around it.
#pragma once
#include <filesystem>
#include <memory>
#include <utility>

#include "controller/core/config.hpp"
#include "controller/devices/source.hpp"

namespace controller {

inline ControllerConfig simulated_config(
    const std::filesystem::path& dir,
    std::shared_ptr<devices::DeviceSource> devices = std::make_shared<devices::SimulatedDevices>()) {
    ControllerConfig config;
    config.settings_path = dir / "settings.json";
    config.presets_dir = dir / "presets";
    config.recordings_dir = dir / "Recordings";
    config.devices = std::move(devices);
    config.simulate = true;
    return config;
}

}  // namespace controller
