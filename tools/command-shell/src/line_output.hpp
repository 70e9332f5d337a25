// Everything the command shell prints, one JSON line at a time under one
// lock: answers, and the events the controller and commands send to the
// windows, which here go to standard output.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/shell_services.hpp"
#include "controller/core/event_sink.hpp"

namespace command_shell {

class LineOutput {
public:
    // {"event":name,"payload":payload}
    void event(std::string_view name, std::string_view payload_json);
    // {"id":id,"cmd":name,"ok":true,"value":…} or {…,"ok":false,"error":"…"}
    void answer(const nlohmann::json& id, std::string_view command, bool ok, std::string_view json);

private:
    void line(const std::string& text);
    std::mutex mutex_;
};

class PrintingSink final : public controller::EventSink {
public:
    explicit PrintingSink(LineOutput& out) : out_(out) {}
    void status(const api::StatusEvent& event) override;
    void live_status(const api::StatusEvent& event) override;
    void stopped(const api::SessionSummary& summary) override;
    void app_state(const api::AppState& state) override;
    void tray(const controller::TrayState&) override {}
    bool ui_visible() override { return true; }
    void processing(const processing::ProcessingState& state) override;
    void mic_level(api::MicLevel level, bool notify) override;
    void call_app(api::CallAppProblem problem, bool notify) override;
    void devices_changed() override;

private:
    LineOutput& out_;
};

// The application handle without windows: window actions are printed as
// events, the file dialog is always cancelled, a shortcut is taken as typed,
// and exit ends the command loop.
class ToolApp final : public commands::AppHandle {
public:
    explicit ToolApp(LineOutput& out) : out_(out) {}
    void set_governor(std::optional<commands::GovernorAccess> access) { governor_ = std::move(access); }

    std::optional<commands::GovernorAccess> governor() override { return governor_; }
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
    std::optional<commands::Picked> pick_file(const commands::FileDialogRequest&) override {
        return std::nullopt;
    }
    std::expected<std::string, std::string> change_shortcut(std::string_view new_text,
                                                            std::string_view) override {
        return std::string(new_text);
    }
    void open_setup_guide() override { out_.event("setup-open", "null"); }
    void show_main_window() override { out_.event("show-main-window", "null"); }
    void hide_popover() override { out_.event("hide-popover", "null"); }
    void exit(int code) override;
    void shutdown_bounded() override {}
    [[noreturn]] void restart() override;

    // The code exit() was asked for, once it was.
    std::optional<int> exit_code() const;

private:
    LineOutput& out_;
    std::optional<commands::GovernorAccess> governor_;
    mutable std::mutex exit_mutex_;
    std::optional<int> exit_code_;
};

}  // namespace command_shell
