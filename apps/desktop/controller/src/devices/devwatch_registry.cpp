#include "controller/devices/devwatch_registry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "controller/devices/devwatch_pulse.hpp"

namespace devwatch {

Registry::Registry(Installer installer) : installer_(std::move(installer)) {}

bool Registry::add(devices::ChangeCallback callback) {
    {
        std::lock_guard lock(callbacks_mutex_);
        callbacks_.push_back(std::make_shared<const devices::ChangeCallback>(std::move(callback)));
    }
    std::lock_guard lock(install_mutex_);
    // A failure is tried again at the next callback: the sound server may
    // have come up (or come back as another server) since.
    if (install_ != Install::Installed) {
        std::optional<std::string> failure;
        try {
            failure = installer_(*this);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (failure) {
            if (install_ == Install::NotTried)
                std::fputs(fmt::format("could not watch the device list ({})\n", *failure).c_str(), stderr);
            install_ = Install::Failed;
        } else {
            install_ = Install::Installed;
        }
    }
    return install_ == Install::Installed;
}

void Registry::fire() {
    std::vector<std::shared_ptr<const devices::ChangeCallback>> snapshot;
    {
        std::lock_guard lock(callbacks_mutex_);
        snapshot = callbacks_;
    }
    for (const auto& callback : snapshot) {
        try {
            if (*callback) (*callback)();
        } catch (...) {
            // One failing callback must not keep the others from hearing of the change.
        }
    }
}

namespace imp {

Registry& registry() {
    static Registry process_registry([](Registry&) -> std::optional<std::string> {
        auto started = PulseListener::start([] { on_devices(); });
        if (!started) return fmt::format("PulseAudio: {}", started.error());
        // Kept for the rest of the process and never torn down: the watch is
        // never removed, and its thread must not be stopped during exit.
        static PulseListener* const listener = started->release();
        (void)listener;
        return std::nullopt;
    });
    return process_registry;
}

void on_devices() noexcept {
    try {
        registry().fire();
    } catch (...) {
    }
}

}  // namespace imp
}  // namespace devwatch
