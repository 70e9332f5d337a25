// The controller's event sink in the shell: every report becomes a named
// event with a JSON payload for the windows, a tray redraw or an on-screen
// message. Live status reaches only the visible main window and popover;
// every other event reaches every window. Holds no lock; any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/core/event_sink.hpp"

namespace shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPopoverLabel = "popover";
inline constexpr std::string_view kHudLabel = "hud";

// What the sink needs of the windows. Emits are fire-and-forget; queries
// answer none when the window could not be asked.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // To every web view and native listener of `event`.
    virtual void emit_all(std::string_view event, std::string payload_json) = 0;
    // To the web views labelled `label` only.
    virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
    virtual bool exists(std::string_view label) = 0;
    virtual std::optional<bool> visible(std::string_view label) = 0;
    virtual std::optional<bool> minimised(std::string_view label) = 0;
    // Posted to the main thread; returns before the redraw.
    virtual void refresh_tray(controller::TrayState state) = 0;
    // The on-screen confirmation: kind 1 the microphone level, 2 the call app.
    virtual void show_hud_message(std::uint8_t kind, std::uint8_t value) = 0;
};

class ShellSink final : public controller::EventSink {
public:
    explicit ShellSink(std::shared_ptr<WindowHost> host) : host_(std::move(host)) {}

    void status(const api::StatusEvent& event) override;
    void live_status(const api::StatusEvent& event) override;
    void stopped(const api::SessionSummary& summary) override;
    void app_state(const api::AppState& state) override;
    void tray(const controller::TrayState& state) override;
    bool ui_visible() override;
    void processing(const processing::ProcessingState& state) override;
    void mic_level(api::MicLevel level, bool notify) override;
    void call_app(api::CallAppProblem problem, bool notify) override;
    void devices_changed() override;

    // Any other event to every window (the shell's own, such as "app-prefs").
    void emit_all(std::string_view event, std::string payload_json) {
        host_->emit_all(event, std::move(payload_json));
    }

private:
    const std::shared_ptr<WindowHost> host_;
    std::atomic<bool> main_visible_{true};
    std::atomic<bool> popover_visible_{false};
};

}  // namespace shell
