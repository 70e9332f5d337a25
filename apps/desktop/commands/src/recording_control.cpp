/*
 * Refuses to start, stop or delete with one shared message, and keeps no state.
 * Context::recordings() hands out one such object when no other control is set, so the commands
 * need no null check.
 */
#include "commands/recording_control.hpp"

namespace commands {

namespace {
constexpr const char* kRecordingUnavailable = "Recording is not available in this run.";
}

std::expected<api::RecordingState, std::string> NoRecordingControl::start_recording(api::Tracks) {
    return std::unexpected(kRecordingUnavailable);
}

std::expected<api::RecordingSummary, std::string> NoRecordingControl::stop_recording() {
    return std::unexpected(kRecordingUnavailable);
}

std::expected<std::vector<api::RecordingTake>, std::string> NoRecordingControl::delete_recording(
    std::string_view) {
    return std::unexpected(kRecordingUnavailable);
}

// This return type has no room for an error, so unavailable recording looks like an empty list.
std::vector<api::RecordingTake> NoRecordingControl::list_all(const std::filesystem::path&) { return {}; }

}  // namespace commands
