/*
 * Turns answers and events into JSON objects and prints each as one line. The sink and the tool's
 * application handle both send their events through LineOutput, whose lock keeps lines from
 * different threads apart. The exit code has a lock of its own.
 */
#include "line_output.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "controller/status/processing_state_json.hpp"
#include "records/json_writer.hpp"
#include "records/warnings.hpp"

namespace command_shell {

void LineOutput::line(const std::string& text) {
    // Held over text, newline and flush, so no other line can get in between. The flush lets a
    // reader on a pipe see the line at once.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void LineOutput::event(std::string_view name, std::string_view payload_json) {
    api::JsonWriter w;
    // The payload goes in unescaped, so it must already be valid JSON; events without data pass
    // "null".
    w.begin_object().key("event").string(name).key("payload").raw(payload_json).end_object();
    line(w.text());
}

void LineOutput::answer(const nlohmann::json& id, std::string_view command, bool ok, std::string_view json) {
    api::JsonWriter w;
    w.begin_object().key("id").raw(id.dump()).key("cmd").string(command).key("ok").boolean(ok);
    // An error must come as JSON too, such as a quoted string.
    w.key(ok ? "value" : "error").raw(json).end_object();
    line(w.text());
}

void PrintingSink::status(const api::StatusEvent& event) { out_.event("engine-status", event.to_json()); }
void PrintingSink::live_status(const api::StatusEvent& event) {
    out_.event("engine-status", event.to_json());
}
void PrintingSink::stopped(const api::SessionSummary& summary) {
    out_.event("engine-stopped", summary.to_json());
}
void PrintingSink::app_state(const api::AppState& state) { out_.event("app-state", state.to_json()); }
void PrintingSink::processing(const processing::ProcessingState& state) {
    out_.event("processing-state", processing::to_json(state));
}
void PrintingSink::mic_level(api::MicLevel level, bool) {
    out_.event("mic-level-warning", api::MicLevelEvent{level}.to_json());
}
void PrintingSink::call_app(api::CallAppProblem problem, bool) {
    out_.event("call-app-problem", api::CallAppEvent{problem}.to_json());
}
void PrintingSink::devices_changed() { out_.event("devices-changed", "null"); }

std::expected<void, std::string> ToolApp::emit(std::string_view event, std::string_view payload_json) {
    out_.event(event, payload_json);
    return {};
}

void ToolApp::exit(int code) {
    std::lock_guard lock(exit_mutex_);
    // The first code asked for stays; later calls change nothing.
    if (!exit_code_) exit_code_ = code;
}

std::optional<int> ToolApp::exit_code() const {
    std::lock_guard lock(exit_mutex_);
    return exit_code_;
}

void ToolApp::restart() {
    // Nothing to start again here: the tool ends as a restarting program would.
    std::fflush(stdout);
    // Ends the process without running destructors or flushing streams, hence the flush before it.
    std::_Exit(0);
}

}  // namespace command_shell
