// Recording control over the controller: takes are started, stopped and
// deleted by the controller's recorder, and listed from the folder given.
#pragma once
#include <memory>

#include "commands/recording_control.hpp"
#include "controller/core/controller.hpp"

namespace commands {

class ControllerRecordings final : public RecordingControl {
public:
    explicit ControllerRecordings(std::shared_ptr<controller::Controller> controller)
        : controller_(std::move(controller)) {}

    std::expected<api::RecordingState, std::string> start_recording(api::Tracks tracks) override;
    std::expected<api::RecordingSummary, std::string> stop_recording() override;
    std::expected<std::vector<api::RecordingTake>, std::string> delete_recording(
        std::string_view id) override;
    std::vector<api::RecordingTake> list_all(const std::filesystem::path& folder) override;

private:
    const std::shared_ptr<controller::Controller> controller_;
};

}  // namespace commands
