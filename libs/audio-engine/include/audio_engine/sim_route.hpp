// Route openers of a simulated engine: the room's meeting-audio input and
// speaker as device-free paths whose device sides hang on the shared
// simulated devices (SimSpkRet pushes into the one, SimSpeaker pulls from the
// other), and the opener of an engine that has no such devices.
#pragma once
#include <cstddef>
#include <expected>
#include <string>

#include "audio_engine/config.hpp"
#include "audio_engine/room/route.hpp"
#include "audio_engine/sim.hpp"

namespace audio_engine::sim {

class SimRoute final : public room::route::RouteOpener {
public:
    SimRoute(config::EngineConfig config, SimDevices devices)
        : config_(std::move(config)), devices_(std::move(devices)) {}
    // Attaches new room ends (releasing earlier rings); closing the route
    // detaches them again.
    std::expected<room::route::OpenedRoute, std::string> open(std::size_t hop) override;

private:
    config::EngineConfig config_;
    SimDevices devices_;
};

class NoRoute final : public room::route::RouteOpener {
public:
    std::expected<room::route::OpenedRoute, std::string> open(std::size_t hop) override;
};

}  // namespace audio_engine::sim
