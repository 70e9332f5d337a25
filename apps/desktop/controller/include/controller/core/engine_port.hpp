// The controller's view of an audio engine: the few operations it drives,
// behind an interface so that the real engine and a scripted one in tests
// are interchangeable. A handle is shared; releasing the last reference
// shuts the engine down.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "audio_engine/config.hpp"
#include "audio_engine/error.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/status.hpp"
#include "diagnostics/metrics.hpp"
#include "diagnostics/usage.hpp"
#include "session/build.hpp"
#include "session/error.hpp"
#include "session/plan.hpp"
#include "session/room_settings.hpp"
#include "session/settings.hpp"
#include "system_audio_capture/backend.hpp"

namespace controller {

using audio_engine::error::EngineError;

class EngineHandle {
public:
    virtual ~EngineHandle() = default;

    virtual audio_engine::status::EngineStatus status() const = 0;
    virtual std::expected<void, EngineError> send(audio_core::pipeline::PipelineChange change) = 0;
    // Carries a change plan out on this engine, with the layers built for it
    // beforehand (any missing one is built here).
    virtual std::expected<void, session::error::SessionError> apply_live(
        const session::plan::ChangePlan& plan, const session::settings::Settings& settings,
        session::plan::BuiltLayers built) = 0;
    virtual std::chrono::nanoseconds frame_budget() const = 0;
    virtual diagnostics::MetricsSnapshot metrics() const = 0;
    virtual diagnostics::UsageSample usage() = 0;
    // Engines that cannot record (scripted ones in tests) keep this answer.
    virtual std::expected<void, EngineError> start_recording(audio_engine::recording::RecordRequest) {
        return std::unexpected(EngineError(EngineError::Recorder{{"this engine cannot record"}}));
    }
    virtual std::expected<audio_engine::recording::RecordingSummary, EngineError> stop_recording() = 0;
    // The write error that stopped the open take's writing (a full disk).
    virtual std::optional<std::string> recording_failure() const { return std::nullopt; }
    // The room this engine runs (its status says which): switching the mode
    // of a hosted room answers whether anything was switched; removing a
    // member only queues the removal. Engines without a room keep these.
    virtual std::expected<bool, session::error::SessionError> room_set_mode(
        session::room_settings::RoomModeSetting) {
        return false;
    }
    virtual std::expected<void, EngineError> room_remove_member(std::uint8_t) {
        return std::unexpected(EngineError(EngineError::NotInRoom{}));
    }
    // Shuts the engine down and reports the run; only its last holder calls it.
    virtual audio_engine::status::EngineSummary stop() = 0;
};

// Simulated hardware driving a simulated engine's devices; stopped with the session.
class SimulatedHardware {
public:
    virtual ~SimulatedHardware() = default;
    virtual void stop() = 0;
};

struct StartedEngine {
    std::shared_ptr<EngineHandle> engine;
    std::unique_ptr<SimulatedHardware> hardware;         // simulated starts only
    std::vector<session::build::LeftOutLayer> left_out;  // layers it started without
};

// How a start is asked for besides the pipeline and the configuration.
struct StartContext {
    bool simulate = false;
    // The system-audio source a simulated engine captures its echo reference from.
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> sim_capture;
};

class EngineFactory {
public:
    virtual ~EngineFactory() = default;
    // Blocks until the engine has opened its devices or failed.
    virtual std::expected<StartedEngine, EngineError> start(audio_core::pipeline::Pipeline pipeline,
                                                            const audio_engine::config::EngineConfig& config,
                                                            const StartContext& context) = 0;
};

// The real engine: real devices, or the engine's simulated devices driven
// by the simulated hardware threads.
std::shared_ptr<EngineFactory> real_engines();

}  // namespace controller
