// The controller's data under its state lock (ControllerState), one running engine
// (Session), and the room part of a start. Plain records; the controller's
// locks guard them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/config.hpp"
#include "controller/core/clock.hpp"
#include "controller/core/engine_port.hpp"
#include "controller/room/rawmic.hpp"
#include "controller/status/map.hpp"
#include "records/choices.hpp"
#include "records/recordings.hpp"
#include "records/session_summary.hpp"
#include "session/settings.hpp"

namespace controller {

// What is shown of a room while it starts.
struct RoomBrief {
    api::RoomRole role = api::RoomRole::Host;
    api::RoomMode mode = api::RoomMode::SingleAudio;
    std::string display_name;
    std::optional<std::string> room_name;
};

// The room part of a start.
struct RoomLaunch {
    audio_engine::config::RoomEngineConfig config;
    RoomBrief brief;
    bool builtin_input = false;  // filled in by the start
};

struct Session {
    std::unique_ptr<SimulatedHardware> hardware;  // simulated devices only
    std::shared_ptr<EngineHandle> engine;
    Clock::time_point started;
    // Tells the engine's room whether another app holds the built-in
    // microphone; only sessions with a room have one.
    std::optional<roomctl::RawMicPoller> raw_mic;
    // Background layers the engine started without; a later change of the
    // layer takes its warning away.
    std::vector<session::build::LeftOutLayer> left_out;
    // Why the last take stopped by itself (a full disk), until the next one.
    std::optional<std::string> recording_stopped;
};

struct ControllerState {
    session::settings::Settings settings;
    std::optional<session::settings::Settings> applied;  // what the engine was built from
    std::optional<session::settings::Settings> pending;  // what its live part reflects
    std::optional<std::string> failure;
    std::optional<Session> session;
    std::optional<api::RecordingState> recording;
    std::vector<std::string> presets;
    std::optional<api::SessionSummary> last_summary;
    std::optional<RoomBrief> room;
    status::PerfFigures perf;
    std::uint64_t generation = 0;
    bool master_muted = false;
    bool summary_pending = false;
    api::EngineState state = api::EngineState::Stopped;
};

}  // namespace controller
