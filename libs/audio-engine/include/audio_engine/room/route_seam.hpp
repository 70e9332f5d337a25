// Where the room's speaker playback route meets the host's room processing:
// the processing-thread end (never blocks, locks or allocates) and the
// control end kept by the room handle. A host without a route plays silence
// to the members in speaker tiles and uses silence as its echo reference.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace audio_engine::room {

class RouteFeedPort {
public:
    virtual ~RouteFeedPort() = default;
    // Once per hop, before pulling: takes or gives back the converters.
    virtual void maintain() = 0;
    // One hop of meeting audio; false when the hop was filled with silence.
    virtual bool pull_playback(std::span<float> hop) = 0;
    // The processing thread holds the speaker's converters.
    virtual bool holds_speaker() const = 0;
    // Plays one hop on the speaker (nothing without converters).
    virtual void push_speaker(std::span<const float> hop) = 0;
};

class RouteControlPort {
public:
    virtual ~RouteControlPort() = default;
    virtual void set_wanted(bool speaker_tiles) = 0;
    virtual void stop(std::chrono::milliseconds limit) = 0;
    // The last user-facing problem of the route.
    virtual std::optional<std::string> error() const = 0;
};

struct RouteStart {
    std::unique_ptr<RouteFeedPort> feed;
    std::unique_ptr<RouteControlPort> control;
};

// Starts the route's playback thread; none when it could not be started.
using RouteStarter =
    std::function<std::optional<RouteStart>(std::uint64_t hop, std::function<bool()> dsp_finished)>;

}  // namespace audio_engine::room

namespace audio_engine::config {
struct EngineConfig;
}
namespace audio_engine::sim {
class SimDevices;
}

namespace audio_engine::room {

// The route of a real engine (the room's speaker and meeting-audio devices)
// and of a simulated one (its simulated speaker and speaker return).
RouteStarter real_route_starter(const config::EngineConfig& config);
RouteStarter sim_route_starter(const config::EngineConfig& config, const sim::SimDevices& devices);

}  // namespace audio_engine::room
