// How the controller publishes: the shell implements EventSink and turns each
// call into a window event or a tray redraw. Calls come from any thread and
// never while the controller's state lock is held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/status/processing_state.hpp"
#include "records/app_state.hpp"
#include "records/session_summary.hpp"
#include "records/status_event.hpp"
#include "records/warnings.hpp"

namespace controller {

// What the tray icon, tooltip and menu show.
struct TrayState {
    std::vector<std::string> presets;
    std::optional<api::OutputIssue> output_issue;
    std::optional<std::string> room_line;
    std::optional<processing::ProcessingState> processing;
    bool master_muted = false;
    bool recording = false;
    bool reconnecting = false;  // the running engine is recovering a device
    api::MicLevel mic_warning = api::MicLevel::None;
    api::CallAppProblem call_app = api::CallAppProblem::None;
    api::EngineState state = api::EngineState::Stopped;
    friend bool operator==(const TrayState&, const TrayState&) = default;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // A status record after a state change ("engine-status" to every window).
    virtual void status(const api::StatusEvent& event) = 0;
    // A periodic live record ("engine-status" to the main window and popover).
    virtual void live_status(const api::StatusEvent& event) = 0;
    virtual void stopped(const api::SessionSummary& summary) = 0;
    virtual void app_state(const api::AppState& state) = 0;
    virtual void tray(const TrayState& state) = 0;
    // Whether a window that shows live status is visible.
    virtual bool ui_visible() = 0;
    virtual void processing(const processing::ProcessingState& state) = 0;
    virtual void mic_level(api::MicLevel level, bool notify) = 0;
    virtual void call_app(api::CallAppProblem problem, bool notify) = 0;
    virtual void devices_changed() = 0;
};

}  // namespace controller
