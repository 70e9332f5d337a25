// Whether audio is ready, and the device-list changes the shell reports.
#include "controller/core/controller.hpp"

namespace controller {

api::AudioStatus Controller::audio_status() const {
    return static_cast<api::AudioStatus>(static_cast<std::uint8_t>(readiness_->status()));
}

bool Controller::wait_audio_ready(std::optional<std::chrono::milliseconds> limit) {
    return readiness_->wait_ready(limit, shutting_down_);
}

void Controller::note_devices_changed() {
    readiness_->note_devices_changed();
    poke_monitor();
}

}  // namespace controller
