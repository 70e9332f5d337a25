/*
 * Stands in where recording, switching the call app's output and deleting data are unavailable.
 * Operations that can report an error return a fixed message and change nothing, while the listing
 * is empty.
 */
#include "commands/controller_extras.hpp"

namespace commands {

namespace {
// Shared by start, stop and delete, so that the three give the same message.
constexpr const char* kRecordingUnavailable = "Recording is not available in this run.";
}

std::expected<api::RecordingState, std::string> UnavailableExtras::start_recording(api::Tracks) {
    return std::unexpected(kRecordingUnavailable);
}

std::expected<api::RecordingSummary, std::string> UnavailableExtras::stop_recording() {
    return std::unexpected(kRecordingUnavailable);
}

std::expected<std::vector<api::RecordingTake>, std::string> UnavailableExtras::delete_recording(
    std::string_view) {
    return std::unexpected(kRecordingUnavailable);
}

// The return type has no room for an error, so the answer is an empty list whatever the folder.
std::vector<api::RecordingTake> UnavailableExtras::list_all(const std::filesystem::path&) { return {}; }

std::expected<api::AppState, std::string> UnavailableExtras::fix_call_app_output() {
    return std::unexpected("Switching the call app's output is not available in this run.");
}

std::expected<void, std::string> UnavailableExtras::delete_all_data(bool) {
    return std::unexpected("Deleting the audio settings is not available in this run.");
}

}  // namespace commands
