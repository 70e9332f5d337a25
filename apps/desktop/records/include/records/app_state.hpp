// The application-state record: the answer of most commands and the payload
// of "app-state", with the call-app output warning it may carry.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "records/choices.hpp"
#include "records/json_writer.hpp"
#include "records/recordings.hpp"

namespace api {

struct OutputIssue {
    std::string device_name;
    bool chosen = false;

    void write(JsonWriter& w) const;
    friend bool operator==(const OutputIssue&, const OutputIssue&) = default;
};

struct AppState {
    EngineState engine = EngineState::Stopped;
    std::optional<std::string> failure;
    // The settings record as its own writer gives it (one compact JSON object).
    std::string settings_json = "{}";
    bool restart_required = false;
    bool master_muted = false;
    std::vector<std::string> presets;
    std::optional<RecordingState> recording;
    std::string recordings_dir;
    // The folder of the settings, presets and preferences, for the page to name.
    std::string config_dir;
    // Where the web view keeps its caches and site data, for the page to name.
    std::vector<std::string> web_storage_dirs;
    bool simulated = false;
    std::optional<OutputIssue> output_issue;
    AudioStatus audio = AudioStatus::Starting;
    // Why settings.json could not be written, while the saver keeps trying.
    std::optional<std::string> settings_not_saved;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const AppState&, const AppState&) = default;
};

}  // namespace api
