// Controller operations the commands reach through an interface: recording
// control, switching the call-app output and deleting the controller's data.
// The application implements it over its controller; `Unavailable` answers a
// plain error for each (no recordings are listed), for runs that have none.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/choices.hpp"
#include "api/recordings.hpp"

namespace commands {

class ControllerExtras {
public:
    virtual ~ControllerExtras() = default;
    virtual std::expected<api::RecordingState, std::string> start_recording(api::Tracks tracks) = 0;
    virtual std::expected<api::RecordingSummary, std::string> stop_recording() = 0;
    // The takes left after the deletion.
    virtual std::expected<std::vector<api::RecordingTake>, std::string> delete_recording(
        std::string_view id) = 0;
    // The takes in `folder`, newest first; never fails.
    virtual std::vector<api::RecordingTake> list_all(const std::filesystem::path& folder) = 0;
    virtual std::expected<api::AppState, std::string> fix_call_app_output() = 0;
    // Stops processing and deletes what the controller stores.
    virtual std::expected<void, std::string> delete_all_data(bool delete_recordings) = 0;
};

class UnavailableExtras final : public ControllerExtras {
public:
    std::expected<api::RecordingState, std::string> start_recording(api::Tracks tracks) override;
    std::expected<api::RecordingSummary, std::string> stop_recording() override;
    std::expected<std::vector<api::RecordingTake>, std::string> delete_recording(
        std::string_view id) override;
    std::vector<api::RecordingTake> list_all(const std::filesystem::path& folder) override;
    std::expected<api::AppState, std::string> fix_call_app_output() override;
    std::expected<void, std::string> delete_all_data(bool delete_recordings) override;
};

}  // namespace commands
