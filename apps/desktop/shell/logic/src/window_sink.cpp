/*
 * Passes controller events on to the windows, the tray and the on-screen message through the host.
 * Most events go to every window as JSON, but live status goes only to windows last seen as
 * visible. That knowledge comes from two cached flags, which the visibility query refreshes as a
 * side effect, so it has to be called again after a window is shown or hidden.
 */
#include "shell/window_sink.hpp"

#include "controller/status/processing_state_json.hpp"

namespace shell {

void ShellSink::status(const api::StatusEvent& event) { host_->emit_all("engine-status", event.to_json()); }

void ShellSink::live_status(const api::StatusEvent& event) {
    // Relaxed order is enough, because each flag stands alone and guards no other data.
    if (main_visible_.load(std::memory_order_relaxed))
        host_->emit_to(kMainLabel, "engine-status", event.to_json());
    if (popover_visible_.load(std::memory_order_relaxed)) {
        host_->emit_to(kPopoverLabel, "engine-status", event.to_json());
    }
}

void ShellSink::stopped(const api::SessionSummary& summary) {
    host_->emit_all("engine-stopped", summary.to_json());
}

void ShellSink::app_state(const api::AppState& state) { host_->emit_all("app-state", state.to_json()); }

void ShellSink::tray(const controller::TrayState& state) { host_->refresh_tray(state); }

bool ShellSink::ui_visible() {
    bool main = false;
    if (host_->exists(kMainLabel)) {
        // A failed query counts for the window: it keeps getting live status.
        if (host_->visible(kMainLabel).value_or(true)) main = !host_->minimised(kMainLabel).value_or(false);
    }
    // A failed query counts as hidden here, the reverse of the main window's rule above.
    const bool popover = host_->exists(kPopoverLabel) && host_->visible(kPopoverLabel).value_or(false);
    main_visible_.store(main, std::memory_order_relaxed);
    popover_visible_.store(popover, std::memory_order_relaxed);
    return main || popover;
}

void ShellSink::processing(const processing::ProcessingState& state) {
    host_->emit_all("processing-state", processing::to_json(state));
}

void ShellSink::mic_level(api::MicLevel level, bool notify) {
    host_->emit_all("mic-level-warning", api::MicLevelEvent{level}.to_json());
    // The event above is sent for None as well, so pages can clear an old warning. The on-screen
    // message needs a real problem and the caller's consent.
    if (level != api::MicLevel::None && notify) host_->show_hud_message(1, static_cast<std::uint8_t>(level));
}

void ShellSink::call_app(api::CallAppProblem problem, bool notify) {
    host_->emit_all("call-app-problem", api::CallAppEvent{problem}.to_json());
    if (problem != api::CallAppProblem::None && notify) {
        host_->show_hud_message(2, static_cast<std::uint8_t>(problem));
    }
}

void ShellSink::devices_changed() { host_->emit_all("devices-changed", "null"); }

}  // namespace shell
