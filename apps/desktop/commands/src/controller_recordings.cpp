/*
 * Hands recording requests to the controller and passes its results and errors back unchanged.
 */
#include "commands/controller_recordings.hpp"

#include "controller/recordings/folder.hpp"

namespace commands {

std::expected<api::RecordingState, std::string> ControllerRecordings::start_recording(api::Tracks tracks) {
    return controller_->start_recording(tracks);
}

std::expected<api::RecordingSummary, std::string> ControllerRecordings::stop_recording() {
    return controller_->stop_recording();
}

std::expected<std::vector<api::RecordingTake>, std::string> ControllerRecordings::delete_recording(
    std::string_view id) {
    return controller_->delete_recording(id);
}

// Listing depends only on the folder passed in and does not go through the controller, unlike the
// other three operations.
std::vector<api::RecordingTake> ControllerRecordings::list_all(const std::filesystem::path& folder) {
    return recordings::list_all(folder);
}

}  // namespace commands
