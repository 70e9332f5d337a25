// A device source for tests: answers from a script of results, optionally
// held back until the test opens a gate, and counts its calls.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "controller/devices/source.hpp"

namespace devices_testing {

class FakeSource final : public devices::DeviceSource {
public:
    // Results handed out in order; the last one repeats.
    explicit FakeSource(std::deque<devices::DevicesResult> script) : script_(std::move(script)) {}

    devices::DevicesResult list() override {
        ++calls;
        std::unique_lock lock(mutex_);
        gate_.wait(lock, [&] { return open_; });
        devices::DevicesResult result = script_.front();
        if (script_.size() > 1) script_.pop_front();
        return result;
    }

    bool watch(devices::ChangeCallback callback) override {
        std::lock_guard lock(mutex_);
        watched = std::move(callback);
        return watch_answer;
    }

    // Holds every list() until open() is called.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }

    std::atomic<int> calls{0};
    bool watch_answer = true;
    devices::ChangeCallback watched;

private:
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = true;
    std::deque<devices::DevicesResult> script_;
};

inline devices::DeviceInfo device(std::string id, std::string name, bool is_default,
                                  std::optional<std::uint32_t> sample_rate = std::nullopt,
                                  std::optional<std::uint16_t> channels = std::nullopt) {
    return devices::DeviceInfo{.id = std::move(id),
                               .name = std::move(name),
                               .is_default = is_default,
                               .sample_rate = sample_rate,
                               .channels = channels};
}

inline devices::Devices one_input(std::string id, std::string name = "Mic") {
    return devices::Devices{.inputs = {device(std::move(id), std::move(name), true)}, .outputs = {}};
}

}  // namespace devices_testing
