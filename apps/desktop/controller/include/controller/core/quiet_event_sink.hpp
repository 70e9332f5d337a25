// An event sink that drops every event: for benchmarks, tools and tests that
// drive the controller without a window. A test that counts one kind of event
// derives from it and overrides that call.
#pragma once
#include "controller/core/event_sink.hpp"

namespace controller {

class QuietEventSink : public EventSink {
public:
    explicit QuietEventSink(bool ui_visible = false) : ui_visible_(ui_visible) {}
    void status(const api::StatusEvent&) override {}
    void live_status(const api::StatusEvent&) override {}
    void stopped(const api::SessionSummary&) override {}
    void app_state(const api::AppState&) override {}
    void tray(const TrayState&) override {}
    bool ui_visible() override { return ui_visible_; }
    void processing(const processing::ProcessingState&) override {}
    void mic_level(api::MicLevel, bool) override {}
    void call_app(api::CallAppProblem, bool) override {}
    void devices_changed() override {}

private:
    bool ui_visible_;
};

}  // namespace controller
