// The controller's warning cells (microphone level, call-app problem, output
// issue) and the one-click repair of the call application's output.
#include <cstdio>

#include <fmt/format.h>

#include "controller/core/controller.hpp"
#include "controller/devices/checks.hpp"
#include "controller/devices/output_issue.hpp"

namespace controller {

namespace {

// Compares and stores under one lock, so when two threads report the same new value only one gets
// true. Callers send their events on true alone.
template <typename Value>
bool swap_cell(std::mutex& mutex, Value& cell, Value value) {
    std::lock_guard lock(mutex);
    if (cell == value) return false;
    cell = value;
    return true;
}

std::string debug_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

}  // namespace

// An unchanged level sends nothing, even with notify set. The cell's lock is released before
// refresh_tray, which reads the level under the same mutex.
bool Controller::set_mic_warning(api::MicLevel level, bool notify) {
    if (!swap_cell(mic_level_mutex_, mic_level_, level)) return false;
    sink_->mic_level(level, notify);
    refresh_tray();
    return true;
}

bool Controller::set_call_app_problem(api::CallAppProblem problem, bool notify) {
    if (!swap_cell(call_app_mutex_, call_app_, problem)) return false;
    sink_->call_app(problem, notify);
    refresh_tray();
    return true;
}

// Uses the given device list or fetches one. If fetching fails, the last known issue stays as it
// is.
void Controller::recheck_output_issue(std::optional<devices::Devices> devices) {
    if (!devices) {
        auto listed = config_.devices->list();
        if (!listed) return;
        devices = std::move(*listed);
    }
    std::optional<api::OutputIssue> issue;
    {
        // The lock covers the whole check because state_.settings is read in place. The running
        // device stays empty unless the engine is running with applied settings.
        std::lock_guard lock(state_mutex_);
        std::optional<std::string> running;
        if (state_.state == api::EngineState::Running && state_.applied)
            running = state_.applied->output_device;
        issue = startup::output_issue(state_.settings, *devices, running);
    }
    // state_mutex_ is released by now; refresh_tray and app_state both take it again.
    if (!swap_cell(output_issue_mutex_, output_issue_, std::move(issue))) return;
    refresh_tray();
    sink_->app_state(app_state());
}

// Points the output at the program's own device, then restarts the engine if it was starting or
// running. If the new start fails, the error is returned but the changed settings stay.
std::expected<api::AppState, std::string> Controller::fix_call_app_output() {
    auto listed = config_.devices->list();
    if (!listed) return std::unexpected(listed.error());
    const auto own = startup::own_output(*listed);
    if (!own)
        return std::unexpected(
            std::string("Vellumix's microphone driver was not found. Run the setup guide to install it."));

    std::optional<session::settings::Settings> settings;
    {
        std::lock_guard lock(state_mutex_);
        // Works on a copy, so that update_settings is called without state_mutex_ held.
        settings = state_.settings;
    }
    // Settings that are already right are neither logged nor written again, but a live engine is
    // still restarted below.
    if (settings->output_device != own->id || settings->keep_output) {
        std::fputs(fmt::format("output device changed from {} to \"{}\" (Fix it)\n",
                               debug_text(settings->output_device), own->id)
                       .c_str(),
                   stderr);
        settings->output_device = own->id;
        settings->keep_output = false;
        if (auto updated = update_settings(*settings); !updated) return std::unexpected(updated.error());
    }
    api::EngineState state;
    {
        std::lock_guard lock(state_mutex_);
        // Read only after the settings update, so the decision to restart rests on the state at
        // that point.
        state = state_.state;
    }
    if (state == api::EngineState::Starting || state == api::EngineState::Running) {
        (void)stop_impl(true);
        if (auto started = start_with(std::nullopt); !started) return std::unexpected(started.error());
    }
    sink_->app_state(app_state());
    return app_state();
}

}  // namespace controller
