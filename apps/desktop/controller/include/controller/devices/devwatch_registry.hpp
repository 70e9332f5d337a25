// The process-wide registry of device-list change callbacks. The first
// callback installs the system's device-list listener; it is installed at
// most once per process and never removed, and callbacks are never removed.
// The installed listener follows the sound server through restarts and to
// another server; an installation that failed is tried again by the next
// callback.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/devices/source.hpp"

namespace devwatch {

class Registry {
public:
    // Starts the listener, which fires the registry on every change; answers
    // an error text when it cannot be installed.
    using Installer = std::function<std::optional<std::string>(Registry& registry)>;

    explicit Registry(Installer installer);

    // Adds the callback; installs the listener unless it is installed.
    // Answers whether the listener is installed. Only the first failure is
    // reported on stderr.
    bool add(devices::ChangeCallback callback);

    // Calls every callback in registration order; one that throws does not
    // stop the others. Safe on any thread, never blocks on a listing.
    void fire();

private:
    enum class Install { NotTried, Installed, Failed };

    Installer installer_;
    std::mutex install_mutex_;
    Install install_ = Install::NotTried;
    std::mutex callbacks_mutex_;
    std::vector<std::shared_ptr<const devices::ChangeCallback>> callbacks_;
};

namespace imp {

// The registry of this process, whose listener is the PulseAudio
// subscription of devwatch_pulse.hpp.
Registry& registry();

// What the listener calls on every change: fires the process registry and
// lets nothing escape.
void on_devices() noexcept;

}  // namespace imp
}  // namespace devwatch
