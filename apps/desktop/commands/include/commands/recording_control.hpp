// Recording control as the recording commands reach it. `ControllerRecordings`
// implements it over the controller's recorder; `NoRecordingControl` answers
// a plain error for each operation and lists no takes, for runs without a
// controller.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "records/choices.hpp"
#include "records/recordings.hpp"

namespace commands {

class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    virtual std::expected<api::RecordingState, std::string> start_recording(api::Tracks tracks) = 0;
    virtual std::expected<api::RecordingSummary, std::string> stop_recording() = 0;
    // The takes left after the deletion.
    virtual std::expected<std::vector<api::RecordingTake>, std::string> delete_recording(
        std::string_view id) = 0;
    // The takes in `folder`, newest first; never fails.
    virtual std::vector<api::RecordingTake> list_all(const std::filesystem::path& folder) = 0;
};

class NoRecordingControl final : public RecordingControl {
public:
    std::expected<api::RecordingState, std::string> start_recording(api::Tracks tracks) override;
    std::expected<api::RecordingSummary, std::string> stop_recording() override;
    std::expected<std::vector<api::RecordingTake>, std::string> delete_recording(
        std::string_view id) override;
    std::vector<api::RecordingTake> list_all(const std::filesystem::path& folder) override;
};

}  // namespace commands
