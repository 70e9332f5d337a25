/*
 * Limits how long a caller waits for a device lookup that may hang. The lookup runs on a detached
 * thread and leaves its result in a Flight, shared by that thread and the callers waiting on it;
 * pending_ holds the flight in progress, so that simultaneous callers join one lookup instead of
 * starting several. A caller that runs out of time gets the busy text while the lookup goes on.
 */
#include "controller/devices/guarded.hpp"

#include <thread>
#include <utility>

#include "controller/devices/bounded.hpp"
#include "vlmx/thread_name.hpp"

namespace devices {

GuardedDevices::GuardedDevices(std::shared_ptr<DeviceSource> inner, std::chrono::milliseconds limit)
    : inner_(std::move(inner)), limit_(limit) {}

bool GuardedDevices::watch(ChangeCallback callback) { return inner_->watch(std::move(callback)); }

DevicesResult GuardedDevices::list() {
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_) {
            flight = pending_;
        } else {
            flight = std::make_shared<Flight>();
            pending_ = flight;
            try {
                // The thread holds the inner source and the flight by shared pointer and does not
                // capture this, so a lookup that outlives the GuardedDevices still has both.
                std::thread([inner = inner_, flight] {
                    vlmx::set_current_thread_name("vlmx-devices-list");
                    DevicesResult result = [&]() -> DevicesResult {
                        try {
                            return inner->list();
                        } catch (...) {
                            return std::unexpected(std::string("Could not look up the audio devices."));
                        }
                    }();
                    {
                        std::lock_guard slot_lock(flight->mutex);
                        flight->slot = std::move(result);
                    }
                    flight->filled.notify_all();
                }).detach();
            } catch (...) {
                pending_.reset();
                return std::unexpected(std::string("Could not look up the audio devices."));
            }
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::unique_lock lock(flight->mutex);
    if (!flight->filled.wait_until(lock, deadline, [&] { return flight->slot.has_value(); })) {
        // Pending stays: the next caller joins this lookup.
        return std::unexpected(std::string(BUSY_TEXT));
    }
    // Copied, not moved: other callers may be waiting for the same slot.
    DevicesResult copy = *flight->slot;
    {
        std::lock_guard pending_lock(pending_mutex_);
        // Another waiter may already have cleared this flight and a newer caller put in its own;
        // the comparison leaves that one in place.
        if (pending_ == flight) pending_.reset();
    }
    return copy;
}

}  // namespace devices
