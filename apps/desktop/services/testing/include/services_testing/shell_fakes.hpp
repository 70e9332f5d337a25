// Small stand-ins for the shell's tests: a device source that can hold its
// listing back, an event sink that records, and a controller over them.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "controller/core/controller.hpp"
#include "controller/core/quiet_event_sink.hpp"
#include "controller/devices/source.hpp"

namespace shell_testing {

inline devices::DeviceInfo output(std::string id, std::string name) {
    return devices::DeviceInfo{.id = std::move(id),
                               .name = std::move(name),
                               .is_default = false,
                               .sample_rate = audio_core::pipeline::Pipeline::kSampleRate,
                               .channels = 2};
}

class HeldSource final : public devices::DeviceSource {
public:
    explicit HeldSource(devices::Devices devices) : devices_(std::move(devices)) {}
    devices::DevicesResult list() override {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        if (hold_next_) {
            // Only this listing waits; others (the controller's own) pass.
            hold_next_ = false;
            changed_.wait(lock, [&] { return open_; });
        }
        return devices_;
    }
    // Holds the next listing until release().
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
        hold_next_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` listings have begun.
    void wait_calls(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_ >= count; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool hold_next_ = false;
    int calls_ = 0;
    devices::Devices devices_;
};

// Counts the state records and drops every other event.
class NullSink final : public controller::QuietEventSink {
public:
    void app_state(const api::AppState&) override {
        std::lock_guard lock(mutex);
        ++app_states;
    }
    std::mutex mutex;
    int app_states = 0;
};

inline std::shared_ptr<controller::Controller> make_controller(const std::filesystem::path& folder,
                                                               std::shared_ptr<devices::DeviceSource> source,
                                                               std::shared_ptr<controller::EventSink> sink) {
    controller::ControllerConfig config{
        .settings_path = folder / "settings.json",
        .presets_dir = folder / "presets",
        .recordings_dir = folder / "recordings",
        .devices = std::move(source),
        .simulate = true,
    };
    return controller::Controller::create(std::move(config), std::move(sink));
}

}  // namespace shell_testing
