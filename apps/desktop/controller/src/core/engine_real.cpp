// The real audio engine behind the controller's engine interface, on real
// devices or on the engine's simulated devices driven by the simulated
// hardware threads.
#include <utility>

#include "audio_engine/engine.hpp"
#include "audio_engine/sim.hpp"
#include "controller/core/engine_port.hpp"
#include "controller/core/sim_io.hpp"
#include "session/engine_glue.hpp"
#include "session/plan.hpp"

namespace controller {

namespace {

using audio_engine::engine::Engine;

// Forwards the controller's engine calls to one owned Engine. Calls that report a SessionError go
// through the session layer, which translates settings into engine operations; the others reach
// the engine directly.
class RealEngine final : public EngineHandle {
public:
    explicit RealEngine(Engine engine) : engine_(std::move(engine)) {}

    audio_engine::status::EngineStatus status() const override { return engine_.status(); }
    std::expected<void, EngineError> send(audio_core::pipeline::PipelineChange change) override {
        return engine_.send(std::move(change));
    }
    // The layers arrive already built and are moved on, so the caller cannot use them for a second
    // attempt.
    std::expected<void, session::error::SessionError> apply_live(const session::plan::ChangePlan& plan,
                                                                 const session::settings::Settings& settings,
                                                                 session::plan::BuiltLayers built) override {
        return session::plan::apply_live(engine_, plan, settings, std::move(built));
    }
    std::chrono::nanoseconds frame_budget() const override { return engine_.frame_budget(); }
    diagnostics::MetricsSnapshot metrics() const override { return engine_.metrics(); }
    diagnostics::UsageSample usage() override { return engine_.usage(); }
    std::expected<void, EngineError> start_recording(
        audio_engine::recording::RecordRequest request) override {
        return engine_.start_recording(std::move(request));
    }
    std::expected<audio_engine::recording::RecordingSummary, EngineError> stop_recording() override {
        return engine_.stop_recording();
    }
    std::optional<std::string> recording_failure() const override { return engine_.recording_failure(); }
    std::expected<bool, session::error::SessionError> room_set_mode(
        session::room_settings::RoomModeSetting mode) override {
        return session::engine_glue::apply_room_mode(engine_, mode);
    }
    std::expected<void, EngineError> room_remove_member(std::uint8_t node_id) override {
        return engine_.room_remove_member(node_id);
    }
    // The engine is given up as an rvalue, so this must be the last call made on the object.
    audio_engine::status::EngineSummary stop() override { return std::move(engine_).stop(); }

private:
    Engine engine_;
};

// Owns the threads that drive a simulated engine. stop() waits for them to finish, whereas
// destroying the object only signals them and lets them run out.
class SimIoHardware final : public SimulatedHardware {
public:
    explicit SimIoHardware(sim::SimIo io) : io_(std::move(io)) {}
    void stop() override { io_.stop(); }

private:
    sim::SimIo io_;
};

class RealEngines final : public EngineFactory {
public:
    // Starts either kind of engine and hands it back with whatever drives it. On real devices the
    // hardware pointer is null, so a caller must test it before stopping it.
    std::expected<StartedEngine, EngineError> start(audio_core::pipeline::Pipeline pipeline,
                                                    const audio_engine::config::EngineConfig& config,
                                                    const StartContext& context) override {
        if (!context.simulate) {
            auto engine = Engine::start(std::move(pipeline), config);
            if (!engine) return std::unexpected(std::move(engine.error()));
            return StartedEngine{std::make_shared<RealEngine>(std::move(*engine)), nullptr, {}};
        }
        audio_engine::config::SimConfig sim_config;
        sim_config.engine = config;
        // The simulated hardware moves whole blocks: the engine must expect
        // callbacks of that length from the start, or it takes them for a
        // device serving more than it asked for and raises its target fill.
        sim_config.input_buffer_frames = static_cast<std::uint32_t>(sim::BLOCK);
        sim_config.output_buffer_frames = static_cast<std::uint32_t>(sim::BLOCK);
        // The same capture object goes to the engine's reference backend here and to the thread
        // that pushes the tone below; sharing it is what carries the simulated system audio into
        // the engine. Without one, the backend from the given config stays and the reference
        // thread ends at once.
        if (context.sim_capture) {
            sim_config.engine.reference_backend =
                std::make_shared<audio_engine::sim::SimReference>(context.sim_capture);
        }
        auto started = Engine::start_simulated(std::move(pipeline), sim_config);
        if (!started) return std::unexpected(std::move(started.error()));
        // The start result is taken apart: the engine goes into the handle, while its capture and
        // playback ends move to the simulated hardware threads.
        auto engine = std::make_shared<RealEngine>(std::move(started->engine));
        auto io =
            sim::SimIo::spawn(std::move(started->capture), std::move(started->playback), context.sim_capture);
        // If the threads cannot be spawned, the engine just started is released on return, and the
        // text becomes a startup error so that callers deal with one error type.
        if (!io) return std::unexpected(EngineError::startup(io.error()));
        return StartedEngine{std::move(engine), std::make_unique<SimIoHardware>(std::move(*io)), {}};
    }
};

}  // namespace

std::shared_ptr<EngineFactory> real_engines() { return std::make_shared<RealEngines>(); }

}  // namespace controller
