// The control-side handle of a running voice chain. A start operation
// launches the processing thread "vlmx-dsp", waits (bounded) until it has
// opened the devices, and returns the handle; every later operation goes
// through it and none waits on the processing thread except the bounded
// waits of shutdown and stop_recording. Any thread may call any operation;
// destroying the handle shuts the engine down.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_engine/config.hpp"
#include "audio_engine/devices.hpp"
#include "audio_engine/error.hpp"
#include "audio_engine/layers.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/room/control.hpp"
#include "audio_engine/sim.hpp"
#include "audio_engine/status.hpp"
#include "diagnostics/usage.hpp"

namespace audio_engine::engine {

// What a start operation hands to launch besides the pipeline, the
// configuration and the device opener: the echo-reference source, the
// query for the system default output's name, and how a hosted room starts
// its speaker playback route (consumed once; empty: no route).
struct ReferenceWiring {
    std::shared_ptr<system_audio_capture::backend::ReferenceBackend> backend;
    std::function<std::optional<std::string>()> default_output_name;
    room::RouteStarter route;
};

// Held by launch while it can still fail: closes the room it still holds.
struct CloseRoomOnError {
    explicit CloseRoomOnError(std::shared_ptr<room::RoomHandle> held) : room(std::move(held)) {}
    CloseRoomOnError(const CloseRoomOnError&) = delete;
    CloseRoomOnError& operator=(const CloseRoomOnError&) = delete;
    ~CloseRoomOnError() {
        if (room) room->close();
    }
    std::shared_ptr<room::RoomHandle> room;
};

class Engine;

struct SimulatedStart;

class Engine {
public:
    using Pipeline = audio_core::pipeline::Pipeline;
    using EngineError = error::EngineError;

    static std::expected<Engine, EngineError> start(Pipeline pipeline, const config::EngineConfig& config);
    static std::expected<SimulatedStart, EngineError> start_simulated(Pipeline pipeline,
                                                                      const config::SimConfig& config);
    static std::expected<Engine, EngineError> start_simulated_with(Pipeline pipeline,
                                                                   const config::SimConfig& config,
                                                                   sim::SimDevices devices);
    static std::expected<Engine, EngineError> launch(Pipeline pipeline, const config::EngineConfig& config,
                                                     bool simulated,
                                                     std::unique_ptr<devices::DeviceOpener> opener,
                                                     ReferenceWiring wiring);
    static ReferenceWiring sim_wiring(
        const config::SimConfig& config,
        std::shared_ptr<system_audio_capture::backend::SimulatedCapture> capture,
        std::optional<sim::SimDevices> devices);

    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    ~Engine();

    // Shuts down (a no-op when that already happened) and reports the run.
    status::EngineSummary stop() &&;
    void shutdown();

    std::chrono::nanoseconds frame_budget() const;
    // The frame times so far, as the processing thread records them; any
    // control thread, at any time (it walks the histogram: not per hop).
    diagnostics::MetricsSnapshot metrics() const;
    // The whole process's CPU (every thread of the program, as % of one
    // core) and memory since the previous sample.
    diagnostics::UsageSample usage();
    status::EngineStatus status() const;

    // Control: each answers NotRunning once the processing thread has failed
    // or ended, and QueueFull when the message ring is full.
    std::expected<void, EngineError> send(audio_core::pipeline::PipelineChange change);
    status::ControlState controls() const;
    std::vector<layers::LayerView> layers() const;
    std::expected<std::uint64_t, EngineError> add_layer(layers::LayerSpec layer);
    std::expected<void, EngineError> replace_layer(std::uint64_t slot, layers::LayerSpec layer);
    std::expected<void, EngineError> remove_layer(std::uint64_t slot);
    std::expected<void, EngineError> room_set_mode(bool speaker_tiles);
    std::expected<void, EngineError> room_remove_member(std::uint8_t node_id);
    std::expected<void, EngineError> start_recording(recording::RecordRequest request);
    std::expected<recording::RecordingSummary, EngineError> stop_recording();
    // The write error that ended the recording's writing, while the take is
    // still open; none without a take or while it records.
    std::optional<std::string> recording_failure() const;
    void ensure_reference();
    // Frees, on the calling thread, what the processing thread handed back.
    void collect_retired() const;

    std::uint64_t hop() const;
    bool simulated() const;

    struct ControlSide;

private:
    explicit Engine(std::unique_ptr<ControlSide> inner);
    std::unique_ptr<ControlSide> inner_;
};

struct SimulatedStart {
    Engine engine;
    audio_io::capture::CaptureSink capture;       // feed the simulated microphone here
    audio_io::playback::PlaybackSource playback;  // drain the simulated output here
};

}  // namespace audio_engine::engine
