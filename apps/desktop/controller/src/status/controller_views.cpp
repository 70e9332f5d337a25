// What the windows and the tray read of the controller: the application
// state, the tray's state and the processing state, and the tray's refresh.
#include "controller/core/controller.hpp"
#include "controller/room/roomctl.hpp"
#include "session/plan.hpp"
#include "session/settings_json.hpp"

namespace controller {

// The caller must hold state_mutex_ when it passes the shared state, as app_state does.
// output_issue_mutex_ is then taken inside it, so code that holds output_issue_mutex_ must not
// wait for state_mutex_.
api::AppState Controller::snapshot(const ControllerState& state) {
    api::AppState s;
    s.engine = state.state;
    s.failure = state.failure;
    s.settings_json = session::settings::to_compact_json(state.settings);
    // Settings changed while the engine is idle need no restart. While it starts or runs, they are
    // compared with those it was started with, if these are known.
    s.restart_required =
        (state.state == api::EngineState::Starting || state.state == api::EngineState::Running) &&
        state.applied && session::plan::restart_required(*state.applied, state.settings);
    s.master_muted = state.master_muted;
    s.presets = state.presets;
    s.recording = state.recording;
    s.recordings_dir = config_.recordings_dir.string();
    s.config_dir = config_.settings_path.parent_path().string();
    for (const auto& dir : config_.web_storage_dirs) s.web_storage_dirs.push_back(dir.string());
    s.simulated = config_.simulate;
    {
        std::lock_guard lock(output_issue_mutex_);
        s.output_issue = output_issue_;
    }
    s.audio = audio_status();
    s.settings_not_saved = saver_->failure();
    return s;
}

api::AppState Controller::app_state() {
    std::lock_guard lock(state_mutex_);
    return snapshot(state_);
}

// Takes its locks one after another instead of together, so the parts can be from slightly
// different moments. The engine is asked for its status after state_mutex_ is released.
TrayState Controller::tray_state() {
    TrayState t;
    std::shared_ptr<EngineHandle> engine;
    {
        std::lock_guard lock(state_mutex_);
        t.presets = state_.presets;
        t.state = state_.state;
        t.master_muted = state_.master_muted;
        t.recording = state_.recording.has_value();
        if (state_.session) engine = state_.session->engine;
    }
    t.reconnecting = t.state == api::EngineState::Running && engine && engine->status().recovery.has_value();
    if (auto room = room_status()) t.room_line = roomctl::room_line(*room);
    t.processing = processing_state();
    {
        std::lock_guard lock(mic_level_mutex_);
        t.mic_warning = mic_level_;
    }
    {
        std::lock_guard lock(call_app_mutex_);
        t.call_app = call_app_;
    }
    {
        std::lock_guard lock(output_issue_mutex_);
        t.output_issue = output_issue_;
    }
    return t;
}

// Gives nothing as long as no processing information is stored. The information and the engine
// state are copied under separate locks.
std::optional<processing::ProcessingState> Controller::processing_state() {
    std::optional<processing::ProcessingInfo> info;
    {
        std::lock_guard lock(processing_mutex_);
        info = processing_info_;
    }
    if (!info) return std::nullopt;
    api::EngineState state;
    {
        std::lock_guard lock(state_mutex_);
        state = state_.state;
    }
    // The state is passed as its number, so renumbering EngineState would change what this call
    // receives.
    return processing::ProcessingState::make(*info, static_cast<std::uint8_t>(state));
}

void Controller::set_processing_info(processing::ProcessingInfo info) {
    {
        std::lock_guard lock(processing_mutex_);
        processing_info_ = std::move(info);
    }
    // The lock must be released first, because refresh_tray reaches processing_state, which takes
    // processing_mutex_ again.
    refresh_tray();
}

// One tray state serves both messages, so the processing state sent first matches the one inside
// the tray state.
void Controller::refresh_tray() {
    const auto tray = tray_state();
    if (tray.processing) sink_->processing(*tray.processing);
    sink_->tray(tray);
}

}  // namespace controller
