// One lookup at a time on a helper thread, shared by every caller that
// arrives while it runs; no caller waits longer than the limit, and a result
// that arrives after its callers gave up goes to the next caller.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "controller/devices/source.hpp"

namespace devices {

// One lookup in flight and the result slot its callers wait on.
struct Flight {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<DevicesResult> slot;
};

class GuardedDevices final : public DeviceSource {
public:
    GuardedDevices(std::shared_ptr<DeviceSource> inner, std::chrono::milliseconds limit);

    DevicesResult list() override;
    bool watch(ChangeCallback callback) override;

private:
    std::shared_ptr<DeviceSource> inner_;
    std::mutex pending_mutex_;
    std::shared_ptr<Flight> pending_;
    std::chrono::milliseconds limit_;
};

}  // namespace devices
