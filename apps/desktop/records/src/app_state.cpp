/*
 * Turns the application state into one JSON object by streaming its fields through a JsonWriter.
 * to_json owns a writer for a standalone text, while write can nest the same object inside a
 * larger document.
 */
#include "records/app_state.hpp"

namespace api {

void OutputIssue::write(JsonWriter& w) const {
    w.begin_object();
    w.key("deviceName").string(device_name);
    w.key("chosen").boolean(chosen);
    w.end_object();
}

void AppState::write(JsonWriter& w) const {
    w.begin_object();
    w.key("engine").string(to_text(engine));
    w.key("failure").optional_string(failure);
    // Copied in verbatim, so settings_json must already be one complete JSON value; an empty
    // string would leave the key without a value.
    w.key("settings").raw(settings_json);
    w.key("restartRequired").boolean(restart_required);
    w.key("masterMuted").boolean(master_muted);
    w.key("presets");
    write_strings(w, presets);
    w.key("recording");
    if (recording) {
        recording->write(w);
    } else {
        // A key must be followed by a value: without this null the next key would land straight
        // after the colon and break the document.
        w.null();
    }
    w.key("recordingsDir").string(recordings_dir);
    w.key("configDir").string(config_dir);
    w.key("webStorageDirs");
    write_strings(w, web_storage_dirs);
    w.key("simulated").boolean(simulated);
    w.key("outputIssue");
    if (output_issue) {
        output_issue->write(w);
    } else {
        w.null();
    }
    w.key("audio").string(to_text(audio));
    w.key("settingsNotSaved").optional_string(settings_not_saved);
    w.end_object();
}

std::string AppState::to_json() const {
    JsonWriter w;
    write(w);
    return w.take();
}

}  // namespace api
